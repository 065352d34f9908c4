#pragma once
// String attributes and string tables of HDF5 objects.
#include <string>
#include <tuple>
#include <vector>

#include <hdf5.h>

#include "infer_core/export.h"

namespace vader::h5 {

// Reads a string attribute (fixed- or variable-length), text up to the first NUL.
// std::out_of_range "Attribute was not found." when it does not exist.
INFER_CORE_API std::string retrieve_string_attribute(hid_t location, const char* name);
// As above, but returns defaultValue when the attribute does not exist.
INFER_CORE_API std::string retrieve_string_attribute(hid_t location, const char* name,
                                                     const std::string& defaultValue);
// Reads a [rows, 2] table of fixed-length strings; empty when no such link exists.
INFER_CORE_API std::vector<std::tuple<std::string, std::string>> retrieve_string_tableX2_dataset(
    hid_t location, const char* name);

}  // namespace vader::h5
