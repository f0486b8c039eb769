# Writes a C++ source holding the bytes of IN as `const unsigned char SYM[]` and `SYM_size`.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\nextern const unsigned char ${SYM}[];\nextern const unsigned int ${SYM}_size;\nconst unsigned char ${SYM}[] = {\n  ${bytes}\n};\nconst unsigned int ${SYM}_size = ${size};\n")
