#include "infer_core/h5_handle.h"

#include <algorithm>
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

namespace {

// Deflate cannot shrink data by more than about 1032:1.
constexpr uint64_t kMaxCompressionRatio = 1100;

uint64_t fileSizeOf(hid_t object) {
  const hid_t file = H5Iget_file_id(object);
  if (file < 0) throw std::runtime_error("Invalid hdf5 id");
  hsize_t size = 0;
  const herr_t status = H5Fget_filesize(file, &size);
  H5Fclose(file);
  if (status < 0) throw std::runtime_error("Invalid hdf5 id");
  return size;
}

void checkExtent(hssize_t elements, size_t storedElementSize, size_t memElementSize, uint64_t storedLimit,
                 const char* name) {
  const std::string what = std::string("'") + name + "'";
  if (elements < 0) throw std::runtime_error("Invalid extent of " + what);
  const uint64_t n = static_cast<uint64_t>(elements);
  const uint64_t widest = std::max<uint64_t>({storedElementSize, memElementSize, 1});
  if (n > kMaxReadBytes / widest) {
    throw std::runtime_error("Dataset " + what + " declares " + std::to_string(n) + " elements, more than can be loaded");
  }
  if (n * storedElementSize > storedLimit) {
    throw std::runtime_error("Dataset " + what + " declares " + std::to_string(n) +
                             " elements, more than the file holds");
  }
}

}  // namespace

void checkDatasetExtent(hid_t dataset, hssize_t elements, size_t memElementSize, const char* name) {
  Datatype stored(H5Dget_type(dataset));
  const size_t storedSize = stored.valid() ? H5Tget_size(stored.get()) : 0;
  if (storedSize == 0) throw std::runtime_error("Invalid hdf5 id");
  const hid_t plist = H5Dget_create_plist(dataset);
  if (plist < 0) throw std::runtime_error("Invalid hdf5 id");
  const int filters = H5Pget_nfilters(plist);
  H5Pclose(plist);
  const uint64_t fileSize = fileSizeOf(dataset);
  const uint64_t limit = filters > 0 ? fileSize * kMaxCompressionRatio : fileSize;
  checkExtent(elements, storedSize, memElementSize, limit, name);
}

void checkAttributeExtent(hid_t attribute, hssize_t elements, size_t memElementSize, const char* name) {
  Datatype stored(H5Aget_type(attribute));
  const size_t storedSize = stored.valid() ? H5Tget_size(stored.get()) : 0;
  if (storedSize == 0) throw std::runtime_error("Invalid hdf5 id");
  checkExtent(elements, storedSize, memElementSize, fileSizeOf(attribute), name);
}

}  // namespace vader::h5
