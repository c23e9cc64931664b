# Writes the raw binaries NAMES (from DIR/<name>.bin) as byte arrays into OUTPUT, for the tool to
# load into a target's SRAM.
set(text "// Generated at build time from the flash programming routines in tools/cfbdm/flash/routines.\n#include <cstddef>\nnamespace cfbdm::flash {\n")
foreach(name ${NAMES})
  file(READ ${DIR}/${name}.bin hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(APPEND text "extern const unsigned char ${name}_routine[];\nextern const std::size_t ${name}_routine_size;\n")
  string(APPEND text "const unsigned char ${name}_routine[] = {${bytes}};\nconst std::size_t ${name}_routine_size = ${size};\n")
endforeach()
string(APPEND text "}  // namespace cfbdm::flash\n")
file(WRITE ${OUTPUT} "${text}")
