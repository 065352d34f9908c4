#include "infer_core/h5_handle.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vader::h5 {

namespace {
// 0 when the path names no link, also when a group on the way is missing (HDF5 itself
// fails there). Quiet: a miss is an answer here, not an error worth HDF5's error stack.
htri_t quietLinkExists(hid_t location, const char* name) {
  const std::string path(name);
  htri_t exists = -1;
  H5E_BEGIN_TRY {
    for (size_t end = path.find('/');; end = path.find('/', end + 1)) {
      const std::string prefix = path.substr(0, end);
      if (!prefix.empty() && prefix.back() != '/') {
        exists = H5Lexists(location, prefix.c_str(), H5P_DEFAULT);
        if (exists <= 0) break;
      }
      if (end == std::string::npos) break;
    }
  }
  H5E_END_TRY;
  return exists;
}
}  // namespace

bool absentLink(hid_t location, const char* name) { return quietLinkExists(location, name) == 0; }

Group openGroup(hid_t location, const char* name) {
  // A missing child is reported by our exception alone; anything else that makes the
  // open fail (a dataset of that name, a damaged file) keeps HDF5's own report.
  if (absentLink(location, name)) throw std::runtime_error("Invalid hdf5 id");
  Group g(H5Gopen2(location, name, H5P_DEFAULT));
  if (!g.valid()) throw std::runtime_error("Invalid hdf5 id");
  return g;
}

File openFileReadOnly(const char* path) {
  // The version of the headers we were built with; a literal other version would abort.
  H5check();
  H5open();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) throw std::runtime_error("Invalid hdf5 id");
  File f(H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT));
  if (!f.valid()) throw std::runtime_error("Invalid hdf5 id");
  return f;
}

bool linkExists(hid_t location, const char* name) { return quietLinkExists(location, name) > 0; }

}  // namespace vader::h5
