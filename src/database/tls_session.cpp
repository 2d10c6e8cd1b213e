/*
 * Builds TLS client sessions on sockets that are already connected and turns OpenSSL's failures
 * into readable errors. newTlsSession sets up a context for the one session, then joins that
 * session to a custom socket BIO. The BIO's send and receive functions mark a full or empty socket
 * as a retry, and driveTls depends on those marks to know when to wait.
 */
#include "database/tls_session.h"

#include <openssl/bio.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace naj {

namespace {

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE once the
// server has gone; this one is the same BIO but sends with MSG_NOSIGNAL.
int sendWithoutSignal(BIO* bio, const char* data, int length) {
  // A retry flag left from an earlier call would make a hard failure look like a full socket, and
  // driveTls would wait instead of failing.
  BIO_clear_retry_flags(bio);
  ssize_t sent = ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data,
                        static_cast<size_t>(length), MSG_NOSIGNAL);
  // SSL_get_error reports this flag as SSL_ERROR_WANT_WRITE; without it a full socket would come
  // out as SSL_ERROR_SYSCALL and end the step.
  if (sent < 0 && (wouldBlock(errno) || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int receive(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t got =
      ::recv(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<size_t>(length), 0);
  if (got < 0 && (wouldBlock(errno) || errno == EINTR)) BIO_set_retry_read(bio);
  // A result of 0 means the server has closed its side: that is the end of the stream, not a
  // retry.
  if (got == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(got);
}

// Made once and kept for the process's life (nullptr if that failed), so no
// BIO in use can outlive it.
const BIO_METHOD* socketWithoutSignal() {
  static const BIO_METHOD* const method = []() -> const BIO_METHOD* {
    const BIO_METHOD* socket = BIO_s_socket();
    int type = BIO_get_new_index();
    if (type < 0) return nullptr;
    BIO_METHOD* made =
        BIO_meth_new(type | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, MSG_NOSIGNAL");
    if (made == nullptr) return nullptr;
    // Only reading and writing are replaced; the control function borrowed from the socket BIO is
    // what makes BIO_set_fd and BIO_get_fd work here.
    if (BIO_meth_set_write(made, sendWithoutSignal) != 1 || BIO_meth_set_read(made, receive) != 1 ||
        BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(socket)) != 1 ||
        BIO_meth_set_create(made, BIO_meth_get_create(socket)) != 1 ||
        BIO_meth_set_destroy(made, BIO_meth_get_destroy(socket)) != 1) {
      BIO_meth_free(made);
      return nullptr;
    }
    return made;
  }();
  return method;
}

struct SslContextFreer {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// Follows symbolic links; a path that cannot be examined counts as no file.
bool isFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace

// Takes the oldest entry because the first failure is usually the cause of those queued after it.
// A code without a reason text is formatted with its number instead.
std::string takeTlsError(const char* otherwise) {
  unsigned long code = ERR_get_error();
  std::string text = otherwise;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = reason;
    } else {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      text = buffer;
    }
  }
  ERR_clear_error();
  return text;
}

Error newTlsSession(const std::string& rootCertFile, const std::string& certFile,
                    const std::string& keyFile, int fd, SslPointer* out) {
  // Entries left on this thread by other OpenSSL users would otherwise be reported as the cause of
  // a failure below.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslContextFreer> context(SSL_CTX_new(TLS_client_method()));
  if (!context) return Error("TLS: " + takeTlsError("out of memory"));
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    return Error("TLS: " + takeTlsError("no minimum protocol version"));
  }
  SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION);
  if (!rootCertFile.empty()) {
    if (SSL_CTX_load_verify_locations(context.get(), rootCertFile.c_str(), nullptr) != 1) {
      return Error("TLS: could not read root certificate file \"" + rootCertFile +
                   "\": " + takeTlsError("unreadable"));
    }
    // With this mode a chain that does not verify fails the handshake; a client's default mode
    // carries on.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  }
  if (!certFile.empty() && isFile(certFile)) {
    if (SSL_CTX_use_certificate_chain_file(context.get(), certFile.c_str()) != 1) {
      return Error("TLS: could not read certificate file \"" + certFile +
                   "\": " + takeTlsError("unreadable"));
    }
    // The certificate has to be loaded first, since the key is checked against it.
    if (SSL_CTX_use_PrivateKey_file(context.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
      return Error("TLS: could not use private key file \"" + keyFile +
                   "\": " + takeTlsError("unreadable"));
    }
  }
  SslPointer ssl(SSL_new(context.get()));  // holds its own reference to the context
  if (!ssl) return Error("TLS: " + takeTlsError("out of memory"));
  const BIO_METHOD* method = socketWithoutSignal();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return Error("TLS: " + takeTlsError("out of memory"));
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  // One BIO serves both directions and is freed once, with the session; BIO_NOCLOSE leaves `fd`
  // open then.
  SSL_set_bio(ssl.get(), bio, bio);  // the session owns the BIO from here
  *out = std::move(ssl);
  return Error();
}

Error stepError(const char* what, const Error& failure) {
  return Error(failure.kind(), std::string(what) + ": " + failure.message());
}

}  // namespace naj
