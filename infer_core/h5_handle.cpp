#include "infer_core/h5_handle.h"

#include <stdexcept>

namespace vader::h5 {

Group openGroup(hid_t location, const char* name) {
  Group g(H5Gopen2(location, name, H5P_DEFAULT));
  if (!g.valid()) throw std::runtime_error("Invalid hdf5 id");
  return g;
}

File openFileReadOnly(const char* path) {
  // The version of the headers we were built with; a literal other version would abort.
  H5check();
  H5open();
  File f(H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT));
  if (!f.valid()) throw std::runtime_error("Invalid hdf5 id");
  return f;
}

bool linkExists(hid_t location, const char* name) { return H5Lexists(location, name, H5P_DEFAULT) > 0; }

}  // namespace vader::h5
