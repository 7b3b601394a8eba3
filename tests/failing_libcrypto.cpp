// A libcrypto whose digests cannot be finished, for the tests of a key
// derivation that fails part way. Every other function is libcrypto's own,
// found through this library's dependency on it.
#include <openssl/evp.h>

extern "C" int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char*, unsigned int*) {
  // The call into libcrypto also keeps the dependency the linker would
  // otherwise drop.
  EVP_MD_CTX_reset(ctx);
  return 0;
}
