# Script mode: writes OUT, a C++ source holding every file below DIR.
file(GLOB_RECURSE _files RELATIVE ${DIR} ${DIR}/*)
list(SORT _files)
set(_arrays "")
set(_entries "")
set(_i 0)
foreach(_f IN LISTS _files)
  file(READ ${DIR}/${_f} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _arrays "const unsigned char kFile${_i}[] = {${_bytes}0};\n")
  string(APPEND _entries "    {\"${_f}\", kFile${_i}, ${_size}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from public/ by cmake/embed_run.cmake; do not edit.
#include \"public/public_files.h\"

namespace yav {
namespace {
${_arrays}
struct Entry {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};
const Entry kEntries[] = {
${_entries}    {\"\", nullptr, 0},
};
}  // namespace

std::optional<std::string_view> publicFile(std::string_view path) {
  for (const Entry& e : kEntries) {
    if (e.data != nullptr && e.path == path) {
      return std::string_view(reinterpret_cast<const char*>(e.data), e.size);
    }
  }
  return std::nullopt;
}

}  // namespace yav
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
