// String attributes, string tables and dataset readers against files written here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include <spdlog/spdlog.h>

#include "infer_core/h5_handle.h"
#include "infer_core/h5_readers.h"
#include "infer_core/h5_strings.h"
#include "tests/support/h5_test_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Builds a string type of exactly `width` bytes. Null padding fills short values with zeros and
// lets a full-width value use every byte without a terminator, so width 4 holds all of "abcd". The
// caller owns the returned id and must release it with H5Tclose.
hid_t fixedStringType(size_t width) {
  hid_t t = H5Tcopy(H5T_C_S1);
  H5Tset_size(t, width);
  H5Tset_strpad(t, H5T_STR_NULLPAD);
  return t;
}

// Gives each test its own HDF5 file: SetUp writes one object for every case the readers must
// accept or refuse, closes the writer and reopens the file read-only. The tests share the object
// names but no state.
class InferCoreH5IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "io.h5";
    test::H5Writer w(path_);
    hid_t r = w.root();
    // attributes
    w.attrVlen(r, "op", "CopyOp");
    w.attrFixed(r, "fixed", "DynamicOp");
    // An integer under an existing name, to tell "wrong type" from "missing".
    w.attrInt(r, "number", 7);
    {
      // A variable-length string attribute of three elements.
      hid_t t = H5Tcopy(H5T_C_S1);
      // With H5T_VARIABLE each element in memory is a char pointer, which is why an array of
      // pointers is passed. The fixed-width types take the characters themselves, back to back.
      H5Tset_size(t, H5T_VARIABLE);
      const char* values[3] = {"first", "second", "third"};
      hsize_t dims[1] = {3};
      w.attr(r, "many", t, H5Screate_simple(1, dims, nullptr), values);
      H5Tclose(t);
    }
    {
      // A fixed-length attribute of two full-width elements: only the first counts.
      hid_t t = fixedStringType(4);
      hsize_t dims[1] = {2};
      // The elements "abcd" and "wxyz" touch with no null between them, so a reader has to stop at
      // the type's width of 4; searching for a terminator would run into the second element.
      w.attr(r, "many_fixed", t, H5Screate_simple(1, dims, nullptr), "abcdwxyz");
      H5Tclose(t);
    }
    // string tables
    {
      hid_t t = fixedStringType(4);
      hsize_t dims[2] = {2, 2};
      // Four cells of four bytes in row order: {"abcd", "ef"} and {"wxyz", ""}. They cover a cell
      // with no padding, one partly padded and one that is all padding.
      const char cells[] = "abcd" "ef\0\0" "wxyz" "\0\0\0\0";
      w.write(r, "table", t, t, H5Screate_simple(2, dims, nullptr), cells);
      // One row of three columns: the rank is right, so only the column count can be refused.
      hsize_t dims3[2] = {1, 3};
      w.write(r, "table3", t, t, H5Screate_simple(2, dims3, nullptr), "aaaabbbbcccc");
      hsize_t dims1[1] = {2};
      w.write(r, "table_rank1", t, t, H5Screate_simple(1, dims1, nullptr), "aaaabbbb");
      H5Tclose(t);
      // Two columns and rank 2, so only the variable-length storage sets this table apart from a
      // valid one.
      hid_t v = H5Tcopy(H5T_C_S1);
      H5Tset_size(v, H5T_VARIABLE);
      const char* vcells[2] = {"a", "b"};
      hsize_t vdims[2] = {1, 2};
      w.write(r, "table_vlen", v, v, H5Screate_simple(2, vdims, nullptr), vcells);
      H5Tclose(v);
    }
    // datasets
    w.text(r, "text", "{\"a\":1}");
    w.text(r, "empty_text", "");
    w.i64(r, "i64", -42);
    w.f32(r, "f32", 0.25f);
    // One element but rank 1, which makes it a vector and not a scalar.
    w.i64Vector(r, "one_element", {5});
    w.f32Vector(r, "one_float", {5.0f});
    w.f32Matrix(r, "matrix", 2, 3, {1, 2, 3, 4, 5, 6});
    w.i32Vector(r, "i32s", {3, -1, 7});
    w.i64Vector(r, "i64s", {1, 0, 4});
    // The length is given because the data starts with a zero byte, and a plain C string would end
    // there. 0x80 and 0xff lie beyond the signed range, so they show up any sign conversion or
    // clamping.
    w.bytes(r, "blob", std::string("\x00\x01\x7f\x80\xff", 5));
    w.bytes(r, "signed_blob", std::string("\x00\x01\x7f\x80\xff", 5), true);
    w.bytes(r, "empty_blob", "");
    {
      // Compressed: far more elements than stored bytes.
      std::string big(4096, '\x9c');
      // HDF5 applies filters such as deflate only to chunked datasets, so the chunk size is set
      // along with the filter. 4096 equal bytes shrink to a small fraction of that, and a reader
      // sized by storage would cut them short.
      hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
      hsize_t chunk[1] = {1024};
      H5Pset_chunk(dcpl, 1, chunk);
      H5Pset_deflate(dcpl, 6);
      hsize_t dims[1] = {big.size()};
      w.write(r, "gzip_blob", H5T_STD_U8LE, H5T_NATIVE_UCHAR, H5Screate_simple(1, dims, nullptr), big.data(), dcpl);
      H5Pclose(dcpl);
      // Chunked with a partial last chunk: storage larger than the element count.
      hid_t dcpl2 = H5Pcreate(H5P_DATASET_CREATE);
      // A chunk is stored whole: 5 elements take up 16 bytes, so a reader sized by storage would
      // return 11 bytes too many.
      hsize_t chunk2[1] = {16};
      H5Pset_chunk(dcpl2, 1, chunk2);
      hsize_t dims2[1] = {5};
      // An unlimited dimension also requires the chunked layout.
      hsize_t maxDims2[1] = {H5S_UNLIMITED};
      w.write(r, "chunked_blob", H5T_STD_U8LE, H5T_NATIVE_UCHAR, H5Screate_simple(1, dims2, maxDims2), "hello", dcpl2);
      H5Pclose(dcpl2);
    }
    w.i32Vector(r, "int_blob", {1, 2});
    {
      // Rank 4: more dimensions than any reader accepts.
      hsize_t dims[4] = {2, 2, 2, 2};
      std::vector<float> values(16, 1.0f);
      // HDF5 writes one extent per dimension when asked for them, so a reader with room for one or
      // two must check the rank first.
      w.write(r, "rank4", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, H5Screate_simple(4, dims, nullptr), values.data());
      hsize_t dims2[2] = {2, 3};
      w.write(r, "bytes2d", H5T_STD_U8LE, H5T_NATIVE_UCHAR, H5Screate_simple(2, dims2, nullptr), "abcdef");
    }
    {
      // Text with bytes >= 0x80 stored unsigned (UTF-8).
      std::string utf8 = "caf\xc3\xa9";
      // Five bytes for four characters, as the last one takes two bytes in UTF-8.
      hsize_t dims[1] = {utf8.size()};
      w.write(r, "utf8_text_u8", H5T_STD_U8LE, H5T_NATIVE_UCHAR, H5Screate_simple(1, dims, nullptr), utf8.data());
      // The same bit patterns as signed values: 0xc3 becomes -61 and 0xa9 becomes -87.
      std::vector<int8_t> s(utf8.begin(), utf8.end());
      w.write(r, "utf8_text_i8", H5T_STD_I8LE, H5T_NATIVE_SCHAR, H5Screate_simple(1, dims, nullptr), s.data());
    }
    // The writer is finished before the file is opened again, so the tests read what was stored in
    // the file.
    w.close();
    file_ = h5::openFileReadOnly(path_.c_str());
  }

  // Members are destroyed in reverse order, so the file handle declared below goes before the
  // directory that holds the file.
  test::TempDir dir_;
  std::filesystem::path path_;
  h5::File file_;
};

TEST_F(InferCoreH5IoTest, StringAttributes) {
  const hid_t f = file_.get();
  EXPECT_EQ(h5::retrieve_string_attribute(f, "op"), "CopyOp");
  EXPECT_EQ(h5::retrieve_string_attribute(f, "fixed"), "DynamicOp");
  // The default stands in only for a missing attribute. An existing one wins over it, and one of
  // the wrong type throws even when a default is given.
  EXPECT_EQ(h5::retrieve_string_attribute(f, "missing", "dflt"), "dflt");
  EXPECT_EQ(h5::retrieve_string_attribute(f, "op", "dflt"), "CopyOp");
  EXPECT_THAT([&] { h5::retrieve_string_attribute(f, "missing"); },
              ThrowsMessage<std::out_of_range>(StrEq("Attribute was not found.")));
  EXPECT_THAT([&] { h5::retrieve_string_attribute(f, "number"); },
              ThrowsMessage<std::runtime_error>(StrEq("Attribute is not a string.")));
  EXPECT_THAT([&] { h5::retrieve_string_attribute(f, "number", "dflt"); },
              ThrowsMessage<std::runtime_error>(StrEq("Attribute is not a string.")));
}

// HDF5 reads an attribute as a whole, so the reader needs room for every element, three pointers
// or eight bytes here, even though it returns just the first.
TEST_F(InferCoreH5IoTest, MultiElementStringAttributesGiveTheirFirstElement) {
  EXPECT_EQ(h5::retrieve_string_attribute(file_.get(), "many"), "first");
  EXPECT_EQ(h5::retrieve_string_attribute(file_.get(), "many_fixed"), "abcd");
}

TEST_F(InferCoreH5IoTest, StringTables) {
  const hid_t f = file_.get();
  auto rows = h5::retrieve_string_tableX2_dataset(f, "table");
  ASSERT_EQ(rows.size(), 2u);
  // Padding is removed from the cell "ef\0\0", while "abcd" keeps all four bytes.
  EXPECT_EQ(rows[0], std::make_tuple(std::string("abcd"), std::string("ef")));
  EXPECT_EQ(rows[1], std::make_tuple(std::string("wxyz"), std::string("")));
  // A missing table counts as an empty one, unlike a table of the wrong shape or type, which
  // throws.
  EXPECT_TRUE(h5::retrieve_string_tableX2_dataset(f, "no_such_table").empty());

  const std::pair<const char*, const char*> failures[] = {
      {"table3", "not 2 columns"},
      {"table_rank1", "not rank 2"},
      {"table_vlen", "not fixed length strings"},
      {"i32s", "not a string dataset"},
  };
  // The order of the reader's checks matters for the last entry: "i32s" is also rank 1, yet the
  // type is what gets reported, so the type is tested before the rank.
  for (const auto& [name, message] : failures) {
    EXPECT_THAT([&] { h5::retrieve_string_tableX2_dataset(f, name); },
                ThrowsMessage<std::runtime_error>(StrEq(message)))
        << name;
  }
}

TEST_F(InferCoreH5IoTest, ScalarsTextsVectorsAndMatrix) {
  const hid_t f = file_.get();
  const std::string text = loadCompressedString(f, "text");
  // The loader appends a null byte: 7 stored characters come back as 8. The explicit length keeps
  // that byte in the expected string.
  EXPECT_EQ(text, std::string("{\"a\":1}\0", 8));
  // Empty text is valid and gives just the appended null, so its size is 1, not 0.
  EXPECT_EQ(loadCompressedString(f, "empty_text"), std::string("\0", 1));
  EXPECT_EQ(loadInt64(f, "i64"), -42);
  EXPECT_FLOAT_EQ(loadFloat(f, "f32"), 0.25f);
  EXPECT_EQ(loadVector<int>(f, "i32s"), (std::vector<int>{3, -1, 7}));
  EXPECT_EQ(loadVector<long long>(f, "i64s"), (std::vector<long long>{1, 0, 4}));
  // Six values stored row by row are split into two rows of three.
  const auto m = loadMatrix(f, "matrix");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(m[1], (std::vector<float>{4, 5, 6}));
}

TEST_F(InferCoreH5IoTest, TextBytesAbove0x7FSurviveInEitherSignedness) {
  // Both datasets hold the same 5 bytes and must give the same 6, the last being the appended
  // null. A numeric conversion between signed and unsigned would clamp 0xc3 and 0xa9 instead of
  // keeping their bits.
  EXPECT_EQ(loadCompressedString(file_.get(), "utf8_text_i8"), std::string("caf\xc3\xa9\0", 6));
  EXPECT_EQ(loadCompressedString(file_.get(), "utf8_text_u8"), std::string("caf\xc3\xa9\0", 6));
}

TEST_F(InferCoreH5IoTest, RankChecksAreAssertions) {
  const hid_t f = file_.get();
  // The rank decides, not the number of elements: a one-element vector is refused as a scalar, and
  // below a scalar is refused as a vector or as text.
  EXPECT_THAT([&] { loadInt64(f, "one_element"); },
              ThrowsMessage<std::logic_error>(StartsWith("Assertion 'rank == 0' failed in ")));
  EXPECT_THAT([&] { loadFloat(f, "one_float"); },
              ThrowsMessage<std::logic_error>(StartsWith("Assertion 'rank == 0' failed in ")));
  EXPECT_THAT([&] { loadVector<int>(f, "i64"); },
              ThrowsMessage<std::logic_error>(StartsWith("Assertion 'rank == 1' failed in ")));
  EXPECT_THAT([&] { loadCompressedString(f, "i64"); },
              ThrowsMessage<std::logic_error>(StartsWith("Assertion 'rank == 1' failed in ")));
  EXPECT_THAT([&] { loadMatrix(f, "i32s"); },
              ThrowsMessage<std::logic_error>(StartsWith("Assertion 'rank == 2' failed in ")));
  // A higher rank is refused before its dimensions are read.
  const std::pair<std::function<void()>, const char*> rank4[] = {
      {[&] { loadMatrix(f, "rank4"); }, "rank == 2"},
      {[&] { loadVector<int>(f, "rank4"); }, "rank == 1"},
      {[&] { loadVector<long long>(f, "rank4"); }, "rank == 1"},
      {[&] { loadCompressedString(f, "rank4"); }, "rank == 1"},
      {[&] { loadFloat(f, "rank4"); }, "rank == 0"},
      {[&] { loadInt64(f, "rank4"); }, "rank == 0"},
  };
  // The message has to name the rank check itself, so a failure from a later step of the read
  // would not pass.
  for (const auto& [read, check] : rank4) {
    EXPECT_THAT(read, ThrowsMessage<std::logic_error>(StartsWith(std::string("Assertion '") + check + "' failed in ")));
  }
  EXPECT_EQ(loadBinaryString(f, "bytes2d"), "abcdef");  // bytes are read at any rank
}

TEST_F(InferCoreH5IoTest, MissingDatasets) {
  const hid_t f = file_.get();
  EXPECT_THAT([&] { loadCompressedString(f, "nope"); }, ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
  EXPECT_THAT([&] { loadFloat(f, "nope"); }, ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
  EXPECT_THAT([&] { loadInt64(f, "nope"); }, ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
  EXPECT_THAT([&] { loadMatrix(f, "nope"); }, ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
  EXPECT_THAT([&] { loadVector<int>(f, "nope"); }, ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
  // The binary reader reports a failed open with its own message, unlike the five above.
  EXPECT_THAT([&] { loadBinaryString(f, "nope"); }, ThrowsMessage<std::runtime_error>(StrEq("Failed to open dataset")));
}

TEST_F(InferCoreH5IoTest, OnlyGuardedReadersLogOpenFailures) {
  // Attached before the first read, so the comparison at the end covers every line these calls
  // log.
  const test::LogCapture log(spdlog::default_logger());
  const hid_t f = file_.get();
  EXPECT_THROW(loadInt64(f, "nope"), std::runtime_error);
  EXPECT_THROW(loadFloat(f, "nope"), std::runtime_error);
  EXPECT_THROW(loadCompressedString(f, "nope"), std::runtime_error);
  EXPECT_THROW(loadMatrix(f, "nope"), std::runtime_error);
  EXPECT_THROW(loadVector<long long>(f, "nope"), std::runtime_error);
  EXPECT_THROW(loadBinaryString(f, "nope"), std::runtime_error);
  EXPECT_THROW(loadInt64(f, "one_element"), std::logic_error);  // assertions are not logged
  // Six failed opens give three lines, in call order. The exact comparison also proves that the
  // matrix, vector and binary readers throw without logging.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"error failed to load int64 'nope'",
                                                    "error failed to load float 'nope'",
                                                    "error failed to load string 'nope'"}));
}

TEST_F(InferCoreH5IoTest, BinaryStringsAreByteExactAndSizedByElementCount) {
  const hid_t f = file_.get();
  const std::string expected("\x00\x01\x7f\x80\xff", 5);
  EXPECT_EQ(loadBinaryString(f, "blob"), expected);
  EXPECT_EQ(loadBinaryString(f, "signed_blob"), expected);
  // The size has to come from the element count, 4096 here and 5 for the chunked dataset, not from
  // the stored bytes.
  EXPECT_EQ(loadBinaryString(f, "gzip_blob"), std::string(4096, '\x9c'));
  EXPECT_EQ(loadBinaryString(f, "chunked_blob"), "hello");
  // Elements wider than a byte are refused rather than returned as raw memory.
  EXPECT_THAT([&] { loadBinaryString(f, "int_blob"); },
              ThrowsMessage<std::runtime_error>(StrEq("Unexpected datatype in dataset")));
  // An empty dataset is an error here, whereas the text loader accepts one.
  EXPECT_THAT([&] { loadBinaryString(f, "empty_blob"); },
              ThrowsMessage<std::runtime_error>(StrEq("Dataset size is zero")));
}

TEST_F(InferCoreH5IoTest, FileHelpers) {
  EXPECT_THAT([&] { h5::openFileReadOnly((dir_ / "absent.h5").c_str()); },
              ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
  // A missing group and a missing file give the same message, so callers can't tell them apart by
  // its text.
  EXPECT_THAT([&] { h5::openGroup(file_.get(), "absent"); },
              ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
  EXPECT_TRUE(h5::linkExists(file_.get(), "blob"));
  EXPECT_FALSE(h5::linkExists(file_.get(), "absent"));
}


TEST_F(InferCoreH5IoTest, MissesStayOffStderrButDamageIsStillReported) {
  const hid_t f = file_.get();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(h5::openGroup(f, "absent"), std::runtime_error);
  // Here the parent is missing too. HDF5's own link test fails with an error in that case instead
  // of answering no, so a path has to be tested one step at a time.
  EXPECT_THROW(h5::openGroup(f, "absent/child"), std::runtime_error);
  EXPECT_FALSE(h5::linkExists(f, "absent/child"));
  EXPECT_THROW(h5::openFileReadOnly((dir_ / "absent.h5").c_str()), std::runtime_error);
  EXPECT_THROW(loadInt64(f, "absent/child"), std::runtime_error);
  EXPECT_THROW(loadMatrix(f, "absent"), std::runtime_error);
  EXPECT_THROW(loadBinaryString(f, "absent"), std::runtime_error);
  EXPECT_TRUE(h5::retrieve_string_tableX2_dataset(f, "absent/child").empty());
  EXPECT_THROW(h5::retrieve_string_attribute(f, "absent"), std::out_of_range);
  // By default HDF5 prints its error stack to stderr on a failed call. Empty output means that
  // none of the misses above let one through.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A dataset where a group is expected is damage, not a miss: HDF5 still says why.
  ::testing::internal::CaptureStderr();
  // The exception is the same as for a missing group, so the printed stack is the only sign of the
  // real cause. It also proves that the earlier misses did not leave HDF5's error printing
  // switched off.
  EXPECT_THAT([&] { h5::openGroup(f, "blob"); }, ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("H5Gopen2"));
}

}  // namespace
}  // namespace vader
