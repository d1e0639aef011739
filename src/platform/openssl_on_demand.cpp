// The OpenSSL calls of the WebSocket client's TLS (Asio's SSL streams), defined here under their
// own names and forwarded to libssl and libcrypto, which are opened on the first call: a run that
// opens no voice session never maps them. The program does not link OpenSSL, so a call without
// its line here fails the link ("undefined reference to `SSL_...'"): add the line.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/on_demand_library.h"

namespace {

// The caller supplies the function type, since the address arrives as a plain void*. It needs no
// null check: on_demand_function ends the process when the library or the function cannot be
// found. The lookup goes through the library's own handle, so it finds the real function and not
// the forwarder of the same name below, which would call itself without end.
template <typename Function>
Function* openssl_function(const char* soname, const char* name) {
  return reinterpret_cast<Function*>(zorvik::platform::on_demand_function(soname, name));
}

}  // namespace

// The real function, looked up once.
#define ZORVIK_SSL_REAL(name) static auto* const real = openssl_function<decltype(::name)>(ZORVIK_LIBSSL_SONAME, #name)
// Macros, because each forwarder needs its own static pointer, its type from the header and its
// name as text. The static is initialised once even when several threads make the first call
// together. Both sonames must belong to the same OpenSSL: libssl reports its errors through
// libcrypto, and the ERR_ calls below must reach that same copy.
#define ZORVIK_CRYPTO_REAL(name) \
  static auto* const real = openssl_function<decltype(::name)>(ZORVIK_LIBCRYPTO_SONAME, #name)

extern "C" {

// libssl

long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) {
  // Many OpenSSL settings are header macros that expand to this call, so this one forwarder serves
  // them all.
  ZORVIK_SSL_REAL(SSL_CTX_ctrl);
  return real(ctx, cmd, larg, parg);
}
void SSL_CTX_free(SSL_CTX* ctx) {
  ZORVIK_SSL_REAL(SSL_CTX_free);
  real(ctx);
}
void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* ctx) {
  ZORVIK_SSL_REAL(SSL_CTX_get_default_passwd_cb_userdata);
  return real(ctx);
}
// The header's SSL_CTX_get_app_data macro becomes this call with index 0, which is why a forwarder
// is needed though calling code may not spell this name.
void* SSL_CTX_get_ex_data(const SSL_CTX* ctx, int idx) {
  ZORVIK_SSL_REAL(SSL_CTX_get_ex_data);
  return real(ctx, idx);
}
SSL_verify_cb SSL_CTX_get_verify_callback(const SSL_CTX* ctx) {
  ZORVIK_SSL_REAL(SSL_CTX_get_verify_callback);
  return real(ctx);
}
SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
  ZORVIK_SSL_REAL(SSL_CTX_new);
  return real(method);
}
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* u) {
  ZORVIK_SSL_REAL(SSL_CTX_set_default_passwd_cb_userdata);
  real(ctx, u);
}
int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
  ZORVIK_SSL_REAL(SSL_CTX_set_default_verify_paths);
  return real(ctx);
}
int SSL_CTX_set_ex_data(SSL_CTX* ctx, int idx, void* data) {
  ZORVIK_SSL_REAL(SSL_CTX_set_ex_data);
  return real(ctx, idx, data);
}
// The types must repeat the header's declaration exactly. These are C functions and cannot be
// overloaded, so a differing parameter list is a compile error, not a second function.
uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t options) {
  ZORVIK_SSL_REAL(SSL_CTX_set_options);
  return real(ctx, options);
}
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
  ZORVIK_SSL_REAL(SSL_CTX_set_verify);
  real(ctx, mode, callback);
}
// Asio's engine picks the client or server handshake at run time, so its code names both and both
// must link.
int SSL_accept(SSL* ssl) {
  ZORVIK_SSL_REAL(SSL_accept);
  return real(ssl);
}
int SSL_connect(SSL* ssl) {
  ZORVIK_SSL_REAL(SSL_connect);
  return real(ssl);
}
long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) {
  ZORVIK_SSL_REAL(SSL_ctrl);
  return real(ssl, cmd, larg, parg);
}
void SSL_free(SSL* ssl) {
  ZORVIK_SSL_REAL(SSL_free);
  real(ssl);
}
// The parameters stay owned by the SSL object; the X509_VERIFY_PARAM_ forwarders below change them
// in place, crossing from libssl into libcrypto.
X509_VERIFY_PARAM* SSL_get0_param(SSL* ssl) {
  ZORVIK_SSL_REAL(SSL_get0_param);
  return real(ssl);
}
// The verdict depends on the calling thread's error queue as well as on ret, so it must be asked
// on the thread that made the call, before another OpenSSL call there.
int SSL_get_error(const SSL* ssl, int ret) {
  ZORVIK_SSL_REAL(SSL_get_error);
  return real(ssl, ret);
}
void* SSL_get_ex_data(const SSL* ssl, int idx) {
  ZORVIK_SSL_REAL(SSL_get_ex_data);
  return real(ssl, idx);
}
int SSL_get_shutdown(const SSL* ssl) {
  ZORVIK_SSL_REAL(SSL_get_shutdown);
  return real(ssl);
}
SSL* SSL_new(SSL_CTX* ctx) {
  ZORVIK_SSL_REAL(SSL_new);
  return real(ctx);
}
int SSL_read(SSL* ssl, void* buffer, int size) {
  ZORVIK_SSL_REAL(SSL_read);
  return real(ssl, buffer, size);
}
// The SSL object takes over both BIOs, and SSL_free releases them; the caller must not free them
// too.
void SSL_set_bio(SSL* ssl, BIO* rbio, BIO* wbio) {
  ZORVIK_SSL_REAL(SSL_set_bio);
  real(ssl, rbio, wbio);
}
int SSL_set_ex_data(SSL* ssl, int idx, void* data) {
  ZORVIK_SSL_REAL(SSL_set_ex_data);
  return real(ssl, idx, data);
}
int SSL_shutdown(SSL* ssl) {
  ZORVIK_SSL_REAL(SSL_shutdown);
  return real(ssl);
}
int SSL_write(SSL* ssl, const void* buffer, int size) {
  ZORVIK_SSL_REAL(SSL_write);
  return real(ssl, buffer, size);
}
// The result points into libssl itself. It stays valid because on_demand_function never closes a
// library.
const SSL_METHOD* TLS_client_method(void) {
  ZORVIK_SSL_REAL(TLS_client_method);
  return real();
}
// The TLS context's constructor names every method it can be asked for; only the client's is
// ever used here, but an object batched with it must still link.
const SSL_METHOD* TLS_method(void) {
  ZORVIK_SSL_REAL(TLS_method);
  return real();
}
const SSL_METHOD* TLS_server_method(void) {
  ZORVIK_SSL_REAL(TLS_server_method);
  return real();
}

// libcrypto

long BIO_ctrl(BIO* bio, int cmd, long larg, void* parg) {
  ZORVIK_CRYPTO_REAL(BIO_ctrl);
  return real(bio, cmd, larg, parg);
}
size_t BIO_ctrl_pending(BIO* bio) {
  ZORVIK_CRYPTO_REAL(BIO_ctrl_pending);
  return real(bio);
}
int BIO_free(BIO* bio) {
  ZORVIK_CRYPTO_REAL(BIO_free);
  return real(bio);
}
// The pair joins TLS to the transport: the SSL object uses one end, and the encrypted bytes are
// carried to and from the other with BIO_read and BIO_write.
int BIO_new_bio_pair(BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2) {
  ZORVIK_CRYPTO_REAL(BIO_new_bio_pair);
  return real(bio1, writebuf1, bio2, writebuf2);
}
int BIO_read(BIO* bio, void* data, int length) {
  ZORVIK_CRYPTO_REAL(BIO_read);
  return real(bio, data, length);
}
int BIO_write(BIO* bio, const void* data, int length) {
  ZORVIK_CRYPTO_REAL(BIO_write);
  return real(bio, data, length);
}
// An old entry left in the thread's queue could make SSL_get_error misjudge a later call, hence
// the clearing before an operation.
void ERR_clear_error(void) {
  ZORVIK_CRYPTO_REAL(ERR_clear_error);
  real();
}
unsigned long ERR_get_error(void) {
  ZORVIK_CRYPTO_REAL(ERR_get_error);
  return real();
}
const char* ERR_reason_error_string(unsigned long error) {
  ZORVIK_CRYPTO_REAL(ERR_reason_error_string);
  return real(error);
}
int X509_VERIFY_PARAM_set1_host(X509_VERIFY_PARAM* param, const char* name, size_t length) {
  ZORVIK_CRYPTO_REAL(X509_VERIFY_PARAM_set1_host);
  return real(param, name, length);
}
int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM* param, const char* address) {
  ZORVIK_CRYPTO_REAL(X509_VERIFY_PARAM_set1_ip_asc);
  return real(param, address);
}
void X509_VERIFY_PARAM_set_hostflags(X509_VERIFY_PARAM* param, unsigned int flags) {
  ZORVIK_CRYPTO_REAL(X509_VERIFY_PARAM_set_hostflags);
  real(param, flags);
}

}  // extern "C"
