-- Every game that says how it plays is told to share its area's traffic.

net.on("tavo:mode", function(src)
    net.emit(src, "tavo:traffic", true)
end)
