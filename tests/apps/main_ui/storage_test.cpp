// Paths, constants, the storage key setting and the encrypted box store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <QByteArray>

#include "apps/main_ui/utils/box_store.h"
#include "apps/main_ui/utils/constants.h"
#include "apps/main_ui/utils/paths.h"
#include "apps/main_ui/utils/storage.h"
#include "tests/support/temp_dir.h"

namespace vader::ui {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// A key made for the test run, never a fixed text.
std::string FreshKeyText() {
  // 32 random bytes encode to 44 base64url characters, the last of them the padding sign '='. The
  // key tests rely on that shape: cutting the text to 43 characters removes exactly the padding.
  QByteArray bytes(32, '\0');
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<char>(std::rand() & 0xff);
  return QByteArray(bytes).toBase64(QByteArray::Base64UrlEncoding).toStdString();
}

// Reads in binary mode so that the bytes compare exactly with what the store wrote. A file that
// can't be opened gives an empty string instead of an error.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PathsTest : public test::TempDirTest {};

// The config folder has no trailing slash while the folders below it do, so a file name can be
// appended to them directly, as the update path test does with dir + c.file.
TEST_F(PathsTest, FoldersHangOffTheConfigFolder) {
  const std::string config = (locations_.dataDir()).string();
  EXPECT_EQ(getConfigDirectory(), config);
  EXPECT_EQ(getLogsDirectory(), config + "/logs/");
  EXPECT_EQ(getStorageDirectory(), config + "/storage/");
  EXPECT_EQ(getAutoUpdateDirectory(), config + "/auto_update/");
  EXPECT_EQ(getAllUsersDirectory(), locations_.machineDataDir().string());
  EXPECT_EQ(getModelsDirectory(), getAppDirectory() + "/data/ui_assets/assets/models/");
  // Finding the test program itself in the folder proves that getAppDirectory() is where the
  // running executable lies. Renaming the test binary breaks this line.
  EXPECT_TRUE(fs::exists(getAppDirectory() + "/main_ui_test"));
}

TEST_F(PathsTest, ConfigFolderFromAGivenHome) {
  // Both variables are cleared so that HOME alone decides the result: /home/agent gains
  // /.local/share/vadercorp, and the log folder follows from that.
  ScopedEnv noOverride("VADER_DATA_DIR", std::nullopt);
  ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/agent");
  EXPECT_EQ(getHomeDirectory(), "/home/agent");
  EXPECT_EQ(getConfigDirectory(), "/home/agent/.local/share/vadercorp");
  EXPECT_EQ(getLogsDirectory(), "/home/agent/.local/share/vadercorp/logs/");
}

// A missing home is reported in two ways: getHomeDirectory() returns an empty optional, while the
// folders built on it throw PathError rather than return a relative or half-built path.
TEST_F(PathsTest, WithoutAHomeTheConfigFolderFails) {
  ScopedEnv noOverride("VADER_DATA_DIR", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(getHomeDirectory().has_value());
  EXPECT_THROW(getConfigDirectory(), PathError);
  EXPECT_THROW(getLogsDirectory(), PathError);
}

// The query and fragment must be cut off before the last segment is taken: with "?sig=abc/def&x=1"
// a plain search for the last slash would give "def&x=1" as the file name. An empty segment, "."
// and ".." are refused, encoded or not, because appending them to the update folder would name a
// folder instead of a file in it.
TEST_F(PathsTest, UpdatePathTakesTheLastSegmentOfTheAddressPath) {
  const std::string dir = getAutoUpdateDirectory();
  struct Case {
    const char* address;
    const char* file;  // nullptr: refused
  } cases[] = {
      {"https://cdn.example/files/Setup-1.2.3.msi", "Setup-1.2.3.msi"},
      {"https://cdn.example/files/Setup-1.2.3.msi?sig=abc/def&x=1", "Setup-1.2.3.msi"},
      {"https://cdn.example/files/Setup.deb#part/2", "Setup.deb"},
      {"HTTPS://cdn.example/a/b/VaderSetup", "VaderSetup"},
      {"C:\\Downloads\\Setup-2.0.msi", "Setup-2.0.msi"},
      {"/tmp/x/Setup.run", "Setup.run"},
      {"Setup.run", "Setup.run"},
      {"https://cdn.example/files/", nullptr},
      {"https://cdn.example", nullptr},
      {"https://cdn.example/files/..", nullptr},
      {"https://cdn.example/files/.", nullptr},
      {"https://cdn.example/files/%2E%2E", nullptr},  // an encoded ".." too
      {"/tmp/x/..", nullptr},
      {"dir\\", nullptr},
      {"", nullptr},
  };
  // The trace names the address, since a failure in the shared checks below would otherwise not
  // tell which row it came from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    if (c.file == nullptr) {
      EXPECT_THROW(getUpdatePath(c.address), PathError);
    } else {
      EXPECT_EQ(getUpdatePath(c.address), dir + c.file);
    }
  }
}

// Constants holds static state, so the test resets it first and again after its last change, which
// keeps the values set here from reaching tests that run later in the same process.
TEST(ConstantsTest, EnvironmentFromTheBuildName) {
  Constants::reset();
  EXPECT_EQ(Constants::thisAppEnvironment, vader_api::AppEnvironment::kStaging);
  EXPECT_EQ(Constants::thisAppEnvironmentStr(), "Staging");
  EXPECT_EQ(Constants::buildEnvironmentName(), "prod");
  // Without a second argument the environment comes from the build name, here "prod", so Staging
  // turns into Prod.
  Constants::initAppEnvironment("3.4.5");
  EXPECT_EQ(Constants::thisAppEnvironment, vader_api::AppEnvironment::kProd);
  EXPECT_EQ(Constants::thisAppEnvironmentStr(), "Prod");
  EXPECT_EQ(Constants::appVersion, "3.4.5");
  // "production" is not a known name. The result is Staging although Prod was set just before, so
  // an unknown name does not leave the earlier environment in place.
  Constants::initAppEnvironment("1", "production");
  EXPECT_EQ(Constants::thisAppEnvironment, vader_api::AppEnvironment::kStaging);
  Constants::reset();

  // Names match in any letter case but must match as a whole. Unknown text, empty text and an enum
  // value outside the range all end in Staging.
  EXPECT_EQ(AppEnvironmentMapper::fromString("PROD"), AppEnvironmentMapper::Prod);
  EXPECT_EQ(AppEnvironmentMapper::fromString("uAt"), AppEnvironmentMapper::Uat);
  EXPECT_EQ(AppEnvironmentMapper::fromString("dev"), AppEnvironmentMapper::Dev);
  EXPECT_EQ(AppEnvironmentMapper::fromString("production"), AppEnvironmentMapper::Staging);
  EXPECT_EQ(AppEnvironmentMapper::fromString(""), AppEnvironmentMapper::Staging);
  EXPECT_EQ(AppEnvironmentMapper::fromEnum(vader_api::AppEnvironment::kUat).text, "Uat");
  EXPECT_EQ(AppEnvironmentMapper::fromEnum(static_cast<vader_api::AppEnvironment>(9)),
            AppEnvironmentMapper::Staging);
}

class StorageTest : public test::TempDirTest {
 protected:
  // The store is one object for the whole process. Closing its boxes first makes each test open
  // from disk instead of getting a box that an earlier test left open.
  void SetUp() override { BoxStore::instance().closeAll(); }
};

TEST_F(StorageTest, KeyComesFromTheSettingNeverFromTheCode) {
  {
    // The variable is cleared just for this block, which lets the key file be reached.
    ScopedEnv none("VADER_UI_STORAGE_KEY", std::nullopt);
    EXPECT_FALSE(storageKeyText().has_value());
    // The machine configuration file, as the installation writes it.
    fs::create_directories(locations_.machineConfigDir());
    const std::string text = FreshKeyText();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next line reads it. The newline written after the key must not become part of the result.
    std::ofstream(locations_.machineConfigDir() / "ui-storage-key") << text << "\n";
    EXPECT_EQ(storageKeyText(), text);
  }
  // The key file from the block above still exists with a different text, so getting this one back
  // shows that the environment variable wins over the file.
  const std::string text = FreshKeyText();
  ScopedEnv key("VADER_UI_STORAGE_KEY", text);
  // Besides returning the key text, setupStorage() creates the storage folder and points the
  // shared store at it, as the next two checks show.
  EXPECT_EQ(setupStorage(), text);
  EXPECT_TRUE(fs::is_directory(getStorageDirectory()));
  EXPECT_EQ(BoxStore::instance().folder(), fs::path(getStorageDirectory()));
  ASSERT_TRUE(decodeStorageKey(text).has_value());
  EXPECT_EQ(decodeStorageKey(text)->size(), 32u);

  // Each refused text breaks one rule: the first lacks its padding, the second has the right
  // length but a foreign character, and the third is valid base64 whose 44 characters decode to 44
  // / 4 * 3 = 33 bytes, one too many.
  EXPECT_FALSE(decodeStorageKey(text.substr(0, 43)).has_value());           // 43 characters
  EXPECT_FALSE(decodeStorageKey(std::string(43, 'A') + "!").has_value());   // not base64url
  EXPECT_FALSE(decodeStorageKey(std::string(44, 'A')).has_value());         // 33 bytes
  // Either base64 alphabet gives the same key; one text mixing the two is no key.
  const BoxKey ones(32, 0xFB);
  const std::string url = "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s=";
  const std::string standard = "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=";
  EXPECT_EQ(decodeStorageKey(url), ones);
  EXPECT_EQ(decodeStorageKey(standard), ones);
  EXPECT_FALSE(decodeStorageKey("+_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s=").has_value());
}

TEST_F(StorageTest, BoxRoundTripIsEncryptedAndOwnerOnly) {
  ScopedEnv key("VADER_UI_STORAGE_KEY", FreshKeyText());
  // setupStorage() has to run before openBox(), because it also gives the shared store its folder.
  const auto keyBytes = decodeStorageKey(*setupStorage());
  Box& box = BoxStore::instance().openBox("auto_update", keyBytes);
  EXPECT_EQ(box.openState(), Box::OpenState::kNew);
  ASSERT_TRUE(box.put("installerPath", "/home/agent/Setup-secret-name.run"));
  ASSERT_TRUE(box.put("lastAppVersion", "2.0.1"));
  ASSERT_TRUE(box.put("time", 1742119200));
  // Removing an entry that was already written lets the reopened box prove that removals reach the
  // disk too.
  ASSERT_TRUE(box.remove("time"));

  const fs::path file = fs::path(getStorageDirectory()) / "auto_update.box";
  // The box is still open here, so put() and remove() must have written the file themselves,
  // without waiting for a close.
  const std::string bytes = ReadAll(file);
  // The file starts with four letters and two bytes of value 1. Changing this prefix makes
  // existing files unreadable to code that checks it.
  EXPECT_EQ(bytes.substr(0, 6), std::string("VBOX\x01\x01", 6));
  EXPECT_EQ(bytes.find("Setup-secret-name"), std::string::npos);
  // Entry names are hidden as well as values, so the whole content has to be encrypted and not
  // each value alone.
  EXPECT_EQ(bytes.find("lastAppVersion"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without closing, the next openBox() would return the same object from memory, as the last line
  // of this test shows, and nothing would be read back from the file.
  BoxStore::instance().closeAll();
  Box& again = BoxStore::instance().openBox("auto_update", keyBytes);
  EXPECT_EQ(again.openState(), Box::OpenState::kOpened);
  EXPECT_EQ(again.get("installerPath"), "/home/agent/Setup-secret-name.run");
  EXPECT_EQ(again.get("lastAppVersion"), "2.0.1");
  EXPECT_FALSE(again.get("time").has_value());
  EXPECT_EQ(&BoxStore::instance().openBox("auto_update", keyBytes), &again);
}

TEST_F(StorageTest, AWrongKeyOrAnAlteredFileIsDetectedNotDecryptedToGarbage) {
  const auto keyA = decodeStorageKey(FreshKeyText());
  auto keyB = decodeStorageKey(FreshKeyText());
  // This test sets the store folder itself, so it needs neither the environment variable nor
  // setupStorage().
  BoxStore::instance().init(tmp() / "store");
  fs::create_directories(tmp() / "store");
  ASSERT_TRUE(BoxStore::instance().openBox("auto_update", keyA).put("k", "v"));
  const fs::path file = tmp() / "store" / "auto_update.box";
  const std::string original = ReadAll(file);

  BoxStore::instance().closeAll();
  Box& wrong = BoxStore::instance().openBox("auto_update", keyB);
  EXPECT_EQ(wrong.openState(), Box::OpenState::kKeyMismatch);
  EXPECT_TRUE(wrong.content().empty());
  EXPECT_EQ(ReadAll(file), original);  // nothing is overwritten by opening

  BoxStore::instance().closeAll();
  // An encrypted file opened with no key counts as a mismatch, not as an empty or damaged box.
  EXPECT_EQ(BoxStore::instance().openBox("auto_update", std::nullopt).openState(),
            Box::OpenState::kKeyMismatch);

  // One flipped ciphertext bit, a flipped header byte, a truncated file, junk.
  for (size_t at : {original.size() - 20, size_t{5}, size_t{14}}) {
    // Each pass starts from the intact bytes and flips one bit, so at offset 5 the prefix byte 1
    // becomes 0. The key is the right one, which leaves the change as the sole reason for the
    // failure.
    std::string bad = original;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bad;
    BoxStore::instance().closeAll();
    const Box::OpenState s = BoxStore::instance().openBox("auto_update", keyA).openState();
    // Which of the two states results may depend on the byte that was hit, so both are accepted.
    // What matters is that the box does not count as opened.
    EXPECT_TRUE(s == Box::OpenState::kDamaged || s == Box::OpenState::kKeyMismatch) << at;
    EXPECT_NE(s, Box::OpenState::kOpened) << at;
  }
  // Here the state must be exactly kDamaged. The second text is readable JSON, yet it is not taken
  // over as content when a key is given.
  for (const std::string& junk : {original.substr(0, 30), std::string("{\"k\":\"v\"}")}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << junk;
    BoxStore::instance().closeAll();
    EXPECT_EQ(BoxStore::instance().openBox("auto_update", keyA).openState(),
              Box::OpenState::kDamaged);
  }
  // A write after a failed open replaces the file under the current key.
  BoxStore::instance().closeAll();
  // The file still holds the junk JSON from the loop. put() must succeed on a box whose opening
  // failed, or one bad file would block storage for good.
  Box& fresh = BoxStore::instance().openBox("auto_update", keyB);
  ASSERT_TRUE(fresh.put("k", "new"));
  BoxStore::instance().closeAll();
  EXPECT_EQ(BoxStore::instance().openBox("auto_update", keyB).get("k"), "new");
}

TEST_F(StorageTest, StoreRefusesBadNamesAndKeysAndUseBeforeInit) {
  // A local store keeps these checks apart from the shared one, which other tests may have given a
  // folder already.
  BoxStore store;
  EXPECT_THROW(store.openBox("auto_update", std::nullopt), std::logic_error);
  store.init(tmp());
  // The name becomes part of a file name, so one that climbs out of the folder is refused, as is
  // an empty one.
  EXPECT_THROW(store.openBox("../escape", std::nullopt), std::invalid_argument);
  EXPECT_THROW(store.openBox("", std::nullopt), std::invalid_argument);
  // The parentheses build a key of 16 bytes, each of value 1. A present key must have the full 32
  // bytes, while no key at all is allowed and gives a box that works without one.
  EXPECT_THROW(store.openBox("a", BoxKey(16, 1)), std::invalid_argument);
  Box& plain = store.openBox("plain", std::nullopt);
  ASSERT_TRUE(plain.put("x", 1));
  store.closeAll();
  EXPECT_EQ(store.openBox("plain", std::nullopt).get("x"), 1);
}

}  // namespace
}  // namespace vader::ui
