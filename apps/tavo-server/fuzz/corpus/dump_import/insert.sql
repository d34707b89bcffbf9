INSERT IGNORE t VALUES (-1.5,null,'x')--
