// A FUSE file system that misbehaves on purpose, as a user's own mount could: one file,
// "setup.exe", whose server never answers, or answers with more than the file declares.
//   update_stalling_fuse <mount point> <ready file> open|read|grow|flush [content file]
//     open   the open of setup.exe is never answered
//     read   the open is answered, no read ever is
//     grow   the file declares 10 bytes and every read returns a full buffer
//     flush  setup.exe holds the content file, but closing it is never answered, so a reader
//            that has read it all cannot end
// Speaks the kernel's protocol on /dev/fuse directly (root only). Writes <ready file> once
// mounted and serves until killed; killing it aborts the connection, which frees every
// process waiting on it, and detaches the mount.
#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kRoot = FUSE_ROOT_ID;
constexpr uint64_t kFile = 2;
constexpr const char* kName = "setup.exe";
constexpr uint64_t kGrowDeclared = 10;
constexpr uint64_t kDeclared = 4096;

int g_fd = -1;
std::string g_mode;
std::string g_content;

void Reply(uint64_t unique, int error, const void* body = nullptr, size_t size = 0) {
  fuse_out_header out{};
  out.len = static_cast<uint32_t>(sizeof out + size);
  out.error = error;
  out.unique = unique;
  std::vector<char> buf(sizeof out + size);
  std::memcpy(buf.data(), &out, sizeof out);
  if (size > 0) std::memcpy(buf.data() + sizeof out, body, size);
  (void)!::write(g_fd, buf.data(), buf.size());
}

fuse_attr Attr(uint64_t node) {
  fuse_attr a{};
  a.ino = node;
  a.nlink = 1;
  a.blksize = 4096;
  a.uid = 65534;
  a.gid = 65534;
  if (node == kRoot) {
    a.mode = S_IFDIR | 0755;
    a.nlink = 2;
  } else {
    a.mode = S_IFREG | 0644;
    a.size = g_mode == "grow" ? kGrowDeclared : g_mode == "flush" ? g_content.size() : kDeclared;
    a.blocks = 8;
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: update_stalling_fuse <mount point> <ready file> open|read|grow|flush [content]\n";
    return 2;
  }
  g_mode = argv[3];
  if (argc == 5) {
    std::ifstream in(argv[4], std::ios::binary);
    g_content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  g_fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (g_fd < 0) {
    std::perror("/dev/fuse");
    return 1;
  }
  const std::string options = "fd=" + std::to_string(g_fd) +
                              ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (::mount("stalling", argv[1], "fuse.stalling", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    std::perror("mount");
    return 1;
  }
  std::ofstream(argv[2]) << ::getpid();

  std::vector<char> buf(FUSE_MIN_READ_BUFFER + 1024 * 1024);
  for (;;) {
    const ssize_t n = ::read(g_fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return 0;  // unmounted
    fuse_in_header in{};
    std::memcpy(&in, buf.data(), sizeof in);
    const char* arg = buf.data() + sizeof in;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        std::memcpy(&init, arg, sizeof init < in.len - sizeof in ? sizeof init : in.len - sizeof in);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = init.minor < FUSE_KERNEL_MINOR_VERSION ? init.minor : FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init.max_readahead;
        out.max_write = 4096;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.time_gran = 1;
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP: {
        if (in.nodeid != kRoot || std::strcmp(arg, kName) != 0) {
          Reply(in.unique, -ENOENT);
          break;
        }
        fuse_entry_out out{};
        out.nodeid = kFile;
        out.attr = Attr(kFile);
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr = Attr(in.nodeid);
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPEN: {
        if (g_mode == "open") break;  // never answered
        fuse_open_out out{};
        out.fh = 1;
        // Reads go to us as they are, not clamped to the declared size.
        out.open_flags = FOPEN_DIRECT_IO;
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_READ: {
        fuse_read_in read{};
        std::memcpy(&read, arg, sizeof read);
        if (g_mode == "grow") {
          std::vector<char> data(read.size, 'x');
          Reply(in.unique, 0, data.data(), data.size());
        } else if (g_mode == "flush") {
          const size_t at = std::min<size_t>(read.offset, g_content.size());
          const size_t count = std::min<size_t>(read.size, g_content.size() - at);
          Reply(in.unique, 0, g_content.data() + at, count);
        }
        break;  // otherwise never answered
      }
      case FUSE_FLUSH:
        if (g_mode == "flush") break;  // never answered
        Reply(in.unique, 0);
        break;
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
        Reply(in.unique, 0);
        break;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;  // no answer expected
      case FUSE_DESTROY:
        Reply(in.unique, 0);
        return 0;
      default:
        Reply(in.unique, -ENOSYS);
        break;
    }
  }
}
