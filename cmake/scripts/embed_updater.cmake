# Writes OUTPUT, a C++ source defining velquon::updater::CarriedUpdater() over the bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")

set(text "// Generated from the built updater program; do not edit.\n")
string(APPEND text "#include \"updater/carried_updater.h\"\n\n")
string(APPEND text "namespace velquon::updater {\n\n")
if(size EQUAL 0)
  string(APPEND text "std::string_view CarriedUpdater() { return {}; }\n")
else()
  # 32 bytes a line.
  string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND text "namespace {\n")
  string(APPEND text "alignas(16) constexpr unsigned char kBytes[${size}] = {\n${bytes}\n};\n")
  string(APPEND text "}  // namespace\n\n")
  string(APPEND text "std::string_view CarriedUpdater() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes}; }\n")
endif()
string(APPEND text "\n}  // namespace velquon::updater\n")

# Replace the file only when its content changes, so velquon_core is not rebuilt for nothing.
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
