#pragma once
// Readers of one whole HDF5 dataset into an ordinary value.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <hdf5.h>

namespace vader {

// Rank-1 8-bit text; n + 1 characters, the last one a NUL.
std::string loadCompressedString(hid_t location, const char* name);
// Rank-0 scalars.
float loadFloat(hid_t location, const char* name);
int64_t loadInt64(hid_t location, const char* name);
// Rank-2 float matrix, one inner vector per row.
std::vector<std::vector<float>> loadMatrix(hid_t location, const char* name);
// Rank-1 vectors; instances for int and long long.
template <typename T>
std::vector<T> loadVector(hid_t location, const char* name);
extern template std::vector<int> loadVector<int>(hid_t, const char*);
extern template std::vector<long long> loadVector<long long>(hid_t, const char*);
// Bytes of a dataset of 1-byte integers, any rank, read byte-exact.
std::string loadBinaryString(hid_t location, const char* name);

// Two ways of reading a loaded text; they differ when the text itself holds a NUL.
// What precedes the first NUL: the text as a C string.
inline std::string upToFirstNul(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }
// The text without one trailing NUL (the one loadCompressedString appends); inner NULs stay.
inline std::string withoutTrailingNul(std::string text) {
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace vader
