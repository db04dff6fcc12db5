# Writes OUTPUT, a C++ source that defines the array SYMBOL with the bytes
# of INPUT and SYMBOLSize with their count:
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=name -P EmbedFile.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}"
     "// Made by the build from ${INPUT}.\n"
     "#include <cstddef>\n"
     "extern const unsigned char ${SYMBOL}[] = {${bytes}};\n"
     "extern const std::size_t ${SYMBOL}Size = sizeof ${SYMBOL};\n")
