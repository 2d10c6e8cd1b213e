#pragma once

#include <cstdint>
#include <string_view>

#include "http/headers.h"
#include "runtime/task.h"

namespace naj {

// Where a handler writes its answer. The status and headers are fixed by the
// first setStatus() or the first body byte (status 200 then); headers
// changed after that are not sent. Owned by the connection's coroutine, on
// its loop's thread.
class AnswerWriter {
 public:
  virtual ~AnswerWriter() = default;

  // The answer's header set; changes count until the status is fixed.
  virtual Headers& header() = 0;
  // Fixes the status. A second call has no effect on the answer (the real
  // writer logs a warning about the superfluous call).
  virtual void setStatus(int status) = 0;
  // Writes body bytes; returns how many were accepted. Never waits: what the
  // client cannot take yet is kept in memory until the answer's next wait
  // (a file transfer or its end), so a handler writes only what it holds
  // anyway. Fewer than given means the connection failed and the answer is
  // abandoned. For HEAD requests the bytes are accepted and discarded.
  virtual size_t write(std::string_view bytes) = 0;
  // Sends everything buffered so far to the client (as far as it takes it
  // now; the rest follows at the answer's next wait).
  virtual void flush() = 0;
  // Bulk transfer: sends `length` bytes of the open file `fd` from `offset` to
  // the client with sendfile(2), without reading them into memory, waiting
  // (without a thread) while the client's socket is full. Gives the bytes
  // sent; fewer than `length` means the client went away or the file could
  // not be read, and the answer is abandoned. Nothing is sent for HEAD.
  virtual Task<std::uint64_t> sendFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;
  // Bulk transfer of bytes in memory that belong to a file answer's body (the
  // framing of a multipart body, and small parts copied from the file): sent
  // like write(), and like sendFile() not counted as written body bytes by the
  // request log; it waits until the client has taken them, so that memory
  // holds one batch at a time. Gives the bytes accepted; fewer means the
  // answer is abandoned.
  virtual Task<size_t> writeBulk(std::string_view bytes) { co_return write(bytes); }
};

}  // namespace naj
