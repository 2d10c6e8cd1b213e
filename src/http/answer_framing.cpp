/*
 * Works out an answer's framing in dependent steps: first the length, then the body form which
 * that length permits, then the fate of the connection. The order matters, because a body that
 * runs until the close forces a close and so rules out keep-alive.
 */
#include "http/answer_framing.h"

namespace naj {

AnswerFraming decideFraming(const AnswerFacts& facts) {
  AnswerFraming framing;
  const bool hasBody = statusAllowsBody(facts.status);
  if (!hasBody) {
    framing.dropHandlerLength = true;
    framing.dropContentType = facts.status == 304;
  } else if (facts.declaredLength) {
    framing.length = facts.declaredLength;
  } else if (facts.handlerDone && facts.buffered <= kAnswerBufferSize &&
             (!facts.isHead || facts.buffered > 0)) {
    // A finished GET handler with 300 buffered bytes announces 300; with 2049 the length stays
    // unset and the body is chunked or ends at the close.
    framing.length = facts.buffered;
    framing.lengthAdded = true;
  }

  bool close = facts.closeAfter || facts.handlerAsksClose;
  if (!hasBody || facts.isHead) {
    // Tested before the length, so a HEAD answer keeps `length` for its head while sending no
    // body.
    framing.body = AnswerFraming::Body::kNone;
  } else if (framing.length) {
    framing.body = AnswerFraming::Body::kLength;
  } else if (facts.atLeast11) {
    framing.body = AnswerFraming::Body::kChunked;
  } else {
    framing.body = AnswerFraming::Body::kUntilClose;
    close = true;
  }

  // An HTTP/1.0 connection is kept only on request, and only when the
  // client can tell where the answer ends without the close.
  const bool endKnown = framing.body != AnswerFraming::Body::kUntilClose;
  bool keepAlive10 = false;
  if (!facts.atLeast11) {
    if (facts.http10KeepAlive && endKnown && !close) {
      keepAlive10 = true;
    } else {
      close = true;
    }
  }

  framing.closeAfter = close;
  if (close && !facts.handlerAsksClose) {
    framing.connection =
        facts.atLeast11 ? AnswerFraming::Connection::kClose : AnswerFraming::Connection::kOmitted;
  } else if (keepAlive10 && !facts.handlerConnection) {
    framing.connection = AnswerFraming::Connection::kKeepAlive;
  }
  return framing;
}

}  // namespace naj
