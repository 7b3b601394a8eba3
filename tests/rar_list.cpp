// Lists what the RAR reader hands out for an archive read with a password:
// rar_list ARCHIVE PASSWORD. One line per entry, "INDEX TYPE NAME SIZE SHA256
// ok|fail TEXT" (tab-separated), then "end" or "fail TEXT". Used by CI to
// compare decryption with real encrypted archives and their passwords.
#include <fcntl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "common/file_io.h"
#include "rar/rar_reader.h"

using namespace extraer;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rar_list ARCHIVE PASSWORD\n");
    return 2;
  }
  Result<Fd> fd = OpenFile(argv[1], O_RDONLY);
  if (!fd.Ok()) {
    std::printf("fail\t%s\n", fd.GetError().Text().c_str());
    return 0;
  }
  FileStream stream(fd.Value().Get(), argv[1]);
  auto reader = rar::Reader::Create(&stream, argv[2]);
  if (!reader.Ok()) {
    std::printf("fail\t%s\n", reader.GetError().Text().c_str());
    return 0;
  }
  rar::Entry entry;
  for (int index = 0;; ++index) {
    auto next = reader.Value()->Next(&entry);
    if (!next.Ok()) {
      std::printf("fail\t%s\n", next.GetError().Text().c_str());
      return 0;
    }
    if (next.Value() == rar::NextResult::kEnd) {
      std::printf("end\n");
      return 0;
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    uint64_t size = 0;
    std::string outcome = "ok";
    if (!entry.isDir) {
      uint8_t buf[1 << 15];
      for (;;) {
        ReadResult r = reader.Value()->Data().Read(buf);
        EVP_DigestUpdate(md, buf, r.count);
        size += r.count;
        if (r.state == ReadState::kEnd) break;
        if (r.state == ReadState::kError) {
          outcome = "fail\t" + r.error.Text();
          break;
        }
      }
    }
    unsigned char digest[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::printf("%d\t%c\t", index, entry.isDir ? 'd' : 'f');
    std::fwrite(entry.name.data(), 1, entry.name.size(), stdout);
    if (entry.isDir) {
      std::printf("\t-\t-\t%s\n", outcome.c_str());
    } else {
      std::printf("\t%llu\t%s\t%s\n", static_cast<unsigned long long>(size), hex, outcome.c_str());
    }
    if (outcome != "ok") return 0;
  }
}
