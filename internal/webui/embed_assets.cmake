# Writes a C++ source that holds every file directly under WEB_DIR as a byte array, for the
# console assets compiled into the server. Run as `cmake -DWEB_DIR=<dir> -DOUT=<file> -P <this>`.
file(GLOB files LIST_DIRECTORIES false RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "no web assets under ${WEB_DIR}")
endif()

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  if(NOT name MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "web asset name not usable in a URL: ${name}")
  endif()
  file(READ "${WEB_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  # 24 bytes per line.
  string(REGEX REPLACE "(................................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "constexpr char kFile${index}[${size} + 1] = {\n${bytes}0};\n\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated from the files under web/ at build time. Do not edit.\n\n"
  "#include \"internal/webui/embedded_files.h\"\n\n"
  "namespace tw::webui {\nnamespace {\n\n${arrays}"
  "constexpr EmbeddedFile kFiles[] = {\n${entries}};\n\n}  // namespace\n\n"
  "std::span<const EmbeddedFile> EmbeddedFiles() { return kFiles; }\n\n}  // namespace tw::webui\n")
# Rewrite only on change, so an unchanged asset set recompiles nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
