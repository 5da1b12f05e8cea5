# Writes the file IN as a C++ byte array into OUT, as tray::LogoPNG().
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "#include \"tray/icon.h\"\n\nnamespace tray {\nnamespace {\nconst uint8_t kLogo[] = {${bytes}};\n}\nstd::span<const uint8_t> LogoPNG() { return kLogo; }\n}  // namespace tray\n")
