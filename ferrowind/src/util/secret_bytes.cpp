/*
 * Wipes memory through OPENSSL_cleanse, which compilers do not optimise away.
 */
#include "util/secret_bytes.hpp"

#include <openssl/crypto.h>

namespace ferrowind::util {

void secure_wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace ferrowind::util
