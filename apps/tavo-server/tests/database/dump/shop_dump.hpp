// The dump both the import and the console tests load.

#pragma once

#include <string>

namespace tavo::db {

// The dump of a FiveM host's shop: keys and AUTO_INCREMENT come after the rows.
inline const std::string kShopDump =
    "-- MySQL dump\n"
    "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
    "SET NAMES utf8mb4;\n"
    "DROP TABLE IF EXISTS `items`;\n"
    "CREATE TABLE `items` (\n"
    "  `id` int(11) NOT NULL,\n"
    "  `name` varchar(50) NOT NULL,\n"
    "  `price` int(11) DEFAULT 0\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n"
    "LOCK TABLES `items` WRITE;\n"
    "INSERT INTO `items` (`id`, `name`, `price`) VALUES\n"
    "(1, 'bread', 5),\n"
    "(2, 'water', 2),\n"
    "(42, 'it\\'s; a \\\"deal\\\"', -1);\n"
    "UNLOCK TABLES;\n"
    "ALTER TABLE `items`\n"
    "  ADD PRIMARY KEY (`id`),\n"
    "  ADD KEY `name` (`name`);\n"
    "ALTER TABLE `items`\n"
    "  MODIFY `id` int(11) NOT NULL AUTO_INCREMENT, AUTO_INCREMENT=43;\n"
    "COMMIT;\n";

}  // namespace tavo::db
