// libzip's functions, defined here under their own names and forwarded to libzip, which is
// opened on the first call: a run that reads or writes no Word document never maps libzip and
// the compression and crypto libraries it brings (libcrypto alone is most of what the loader
// spent on a short command). The program does not link libzip, so a libzip function without its
// line here fails the link ("undefined reference to `zip_...'"): add the line.
#include <zip.h>

#include "platform/on_demand_library.h"

namespace {

// Function is a function type, not a pointer type, so the macro can pass `decltype(::name)` as it
// stands and each forwarder calls through the signature zip.h declares.
template <typename Function>
Function* zip_function(const char* name) {
  // Nothing at run time compares the symbol found with the type it is cast to: zip.h and the
  // library behind ZORVIK_LIBZIP_SONAME must agree on every signature. The name itself is checked
  // earlier, because the macro takes string and type from one argument, and a name zip.h does not
  // declare fails to compile.
  return reinterpret_cast<Function*>(zorvik::platform::on_demand_function(ZORVIK_LIBZIP_SONAME, name));
}

}  // namespace

// The real function, looked up once.
#define ZORVIK_ZIP_REAL(name) static auto* const real = zip_function<decltype(::name)>(#name)

extern "C" {

// The static inside is set on the first call, and C++ makes threads that arrive together wait for
// that one lookup; later calls go straight through the pointer. `decltype` does not evaluate its
// operand, so naming the function within itself calls nothing. The lookup has to yield libzip's
// zip_close: if it found this definition, the call would recurse without end.
int zip_close(zip_t* a0) {
  ZORVIK_ZIP_REAL(zip_close);
  return real(a0);
}

// Frees the archive without writing its changes, which is also how a caller lets go of an archive
// whose zip_close failed.
void zip_discard(zip_t* a0) {
  ZORVIK_ZIP_REAL(zip_discard);
  real(a0);
}

void zip_error_fini(zip_error_t* a0) {
  ZORVIK_ZIP_REAL(zip_error_fini);
  real(a0);
}

void zip_error_init(zip_error_t* a0) {
  ZORVIK_ZIP_REAL(zip_error_init);
  real(a0);
}

const char* zip_error_strerror(zip_error_t* a0) {
  ZORVIK_ZIP_REAL(zip_error_strerror);
  return real(a0);
}

int zip_fclose(zip_file_t* a0) {
  ZORVIK_ZIP_REAL(zip_fclose);
  return real(a0);
}

zip_t* zip_fdopen(int a0, int a1, int* a2) {
  ZORVIK_ZIP_REAL(zip_fdopen);
  return real(a0, a1, a2);
}

// Ownership follows libzip: a successful add takes over the source, while after a negative result
// the caller still has to free it. The forwarder passes the result on unchanged, so that rule
// holds for its callers.
zip_int64_t zip_file_add(zip_t* a0, const char* a1, zip_source_t* a2, zip_flags_t a3) {
  ZORVIK_ZIP_REAL(zip_file_add);
  return real(a0, a1, a2, a3);
}

int zip_file_get_external_attributes(zip_t* a0, zip_uint64_t a1, zip_flags_t a2, zip_uint8_t* a3, zip_uint32_t* a4) {
  ZORVIK_ZIP_REAL(zip_file_get_external_attributes);
  return real(a0, a1, a2, a3, a4);
}

int zip_file_replace(zip_t* a0, zip_uint64_t a1, zip_source_t* a2, zip_flags_t a3) {
  ZORVIK_ZIP_REAL(zip_file_replace);
  return real(a0, a1, a2, a3);
}

int zip_file_set_dostime(zip_t* a0, zip_uint64_t a1, zip_uint16_t a2, zip_uint16_t a3, zip_flags_t a4) {
  ZORVIK_ZIP_REAL(zip_file_set_dostime);
  return real(a0, a1, a2, a3, a4);
}

int zip_file_set_external_attributes(zip_t* a0, zip_uint64_t a1, zip_flags_t a2, zip_uint8_t a3, zip_uint32_t a4) {
  ZORVIK_ZIP_REAL(zip_file_set_external_attributes);
  return real(a0, a1, a2, a3, a4);
}

const char* zip_file_strerror(zip_file_t* a0) {
  ZORVIK_ZIP_REAL(zip_file_strerror);
  return real(a0);
}

zip_file_t* zip_fopen(zip_t* a0, const char* a1, zip_flags_t a2) {
  ZORVIK_ZIP_REAL(zip_fopen);
  return real(a0, a1, a2);
}

zip_file_t* zip_fopen_index(zip_t* a0, zip_uint64_t a1, zip_flags_t a2) {
  ZORVIK_ZIP_REAL(zip_fopen_index);
  return real(a0, a1, a2);
}

// The count is signed so that -1 can report a failure; test it before using it as a size.
zip_int64_t zip_fread(zip_file_t* a0, void* a1, zip_uint64_t a2) {
  ZORVIK_ZIP_REAL(zip_fread);
  return real(a0, a1, a2);
}

const char* zip_get_name(zip_t* a0, zip_uint64_t a1, zip_flags_t a2) {
  ZORVIK_ZIP_REAL(zip_get_name);
  return real(a0, a1, a2);
}

zip_int64_t zip_get_num_entries(zip_t* a0, zip_flags_t a1) {
  ZORVIK_ZIP_REAL(zip_get_num_entries);
  return real(a0, a1);
}

zip_int64_t zip_name_locate(zip_t* a0, const char* a1, zip_flags_t a2) {
  ZORVIK_ZIP_REAL(zip_name_locate);
  return real(a0, a1, a2);
}

// On success the archive takes over the source; on failure the caller keeps it, and the reason is
// in a2.
zip_t* zip_open_from_source(zip_source_t* a0, int a1, zip_error_t* a2) {
  ZORVIK_ZIP_REAL(zip_open_from_source);
  return real(a0, a1, a2);
}

int zip_set_file_compression(zip_t* a0, zip_uint64_t a1, zip_int32_t a2, zip_uint32_t a3) {
  ZORVIK_ZIP_REAL(zip_set_file_compression);
  return real(a0, a1, a2, a3);
}

// a3 tells libzip whether to free the buffer itself; when it is 0, the bytes must outlive the
// source.
zip_source_t* zip_source_buffer(zip_t* a0, const void* a1, zip_uint64_t a2, int a3) {
  ZORVIK_ZIP_REAL(zip_source_buffer);
  return real(a0, a1, a2, a3);
}

zip_source_t* zip_source_buffer_create(const void* a0, zip_uint64_t a1, int a2, zip_error_t* a3) {
  ZORVIK_ZIP_REAL(zip_source_buffer_create);
  return real(a0, a1, a2, a3);
}

int zip_source_close(zip_source_t* a0) {
  ZORVIK_ZIP_REAL(zip_source_close);
  return real(a0);
}

zip_error_t* zip_source_error(zip_source_t* a0) {
  ZORVIK_ZIP_REAL(zip_source_error);
  return real(a0);
}

void zip_source_free(zip_source_t* a0) {
  ZORVIK_ZIP_REAL(zip_source_free);
  real(a0);
}

// Adds a reference, so it needs a zip_source_free of its own; this lets a caller go on reading a
// source after the archive that took it is closed.
void zip_source_keep(zip_source_t* a0) {
  ZORVIK_ZIP_REAL(zip_source_keep);
  real(a0);
}

int zip_source_open(zip_source_t* a0) {
  ZORVIK_ZIP_REAL(zip_source_open);
  return real(a0);
}

zip_int64_t zip_source_read(zip_source_t* a0, void* a1, zip_uint64_t a2) {
  ZORVIK_ZIP_REAL(zip_source_read);
  return real(a0, a1, a2);
}

int zip_source_seek(zip_source_t* a0, zip_int64_t a1, int a2) {
  ZORVIK_ZIP_REAL(zip_source_seek);
  return real(a0, a1, a2);
}

zip_int64_t zip_source_tell(zip_source_t* a0) {
  ZORVIK_ZIP_REAL(zip_source_tell);
  return real(a0);
}

int zip_stat(zip_t* a0, const char* a1, zip_flags_t a2, zip_stat_t* a3) {
  ZORVIK_ZIP_REAL(zip_stat);
  return real(a0, a1, a2, a3);
}

int zip_stat_index(zip_t* a0, zip_uint64_t a1, zip_flags_t a2, zip_stat_t* a3) {
  ZORVIK_ZIP_REAL(zip_stat_index);
  return real(a0, a1, a2, a3);
}

void zip_stat_init(zip_stat_t* a0) {
  ZORVIK_ZIP_REAL(zip_stat_init);
  real(a0);
}

const char* zip_strerror(zip_t* a0) {
  ZORVIK_ZIP_REAL(zip_strerror);
  return real(a0);
}

}  // extern "C"
