// A module that libcrypto loads only when a configuration names it as a
// provider: its constructor leaves an empty file "module-ran" in the working
// folder, so a test sees whether code from such a file ran inside the
// program. The provider itself refuses to start.
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void MarkLoaded() {
  int fd = ::open("module-ran", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

extern "C" int OSSL_provider_init(const void*, const void*, const void**, void**) { return 0; }
