# Writes a C++ source that holds every file directly under WEB_DIR, and the bundled script
# BUNDLE under its own file name, as byte arrays, for the console assets compiled into the server.
# Run as `cmake -DWEB_DIR=<dir> -DBUNDLE=<file> -DOUT=<file> -P <this>`.
cmake_minimum_required(VERSION 3.20)
file(GLOB files LIST_DIRECTORIES false RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
if(NOT files)
  message(FATAL_ERROR "no web assets under ${WEB_DIR}")
endif()
get_filename_component(bundleName "${BUNDLE}" NAME)
if(bundleName IN_LIST files)
  message(FATAL_ERROR "${WEB_DIR}/${bundleName} would hide the bundled script of that name")
endif()
set(paths "")
foreach(name IN LISTS files)
  list(APPEND paths "${WEB_DIR}/${name}")
endforeach()
list(APPEND files "${bundleName}")
list(APPEND paths "${BUNDLE}")

set(arrays "")
set(entries "")
set(index 0)
# Sorted by name, as the lookup needs.
set(order "")
foreach(name path IN ZIP_LISTS files paths)
  list(APPEND order "${name}|${path}")
endforeach()
list(SORT order)
foreach(entry IN LISTS order)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 path)
  if(NOT name MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "web asset name not usable in a URL: ${name}")
  endif()
  file(READ "${path}" hex HEX)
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
