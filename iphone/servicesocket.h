#pragma once

// The system's socket calls on device service sockets (Winsock on Windows,
// POSIX elsewhere), each made once with no retry beyond an interruption.
namespace servicesocket {

// Waits until the socket can be read (or written); timeoutMs below 1 waits
// without limit. Above 0 ready, 0 timed out, below 0 an error.
int wait(int socket, int timeoutMs, bool forReading);
// One send: the count accepted, 0 when the socket takes nothing now, below
// 0 on an error (a closed peer included; no signal is raised). It never
// blocks.
long sendSome(int socket, const char *data, long length);
// One send of head and then body as one stream of bytes, without joining
// them first: the count accepted of both together, as sendSome.
long sendSome(int socket, const char *head, long headLength, const char *body, long bodyLength);
// One receive: the count received, 0 when the peer closed, below 0 on an
// error.
long receiveSome(int socket, char *buffer, long length);
// One receive into head and then body, as one stream of bytes: the count
// received of both together, as receiveSome.
long receiveSome(int socket, char *head, long headLength, char *body, long bodyLength);
// What receiveNow gives when nothing has arrived yet.
inline constexpr long kWouldBlock = -2;
// One receive that does not wait: as receiveSome, or kWouldBlock. Where
// the platform has no such call it always gives kWouldBlock.
long receiveNow(int socket, char *buffer, long length);
// True when bytes have arrived that nothing has received yet. It does not
// wait, and a closed peer is no such byte.
bool bytesWaiting(int socket);
void close(int socket);
// Shuts both directions of the socket down from any thread: a wait or a
// receive blocked on it in another thread ends at once (the peer seems to
// have closed). The socket stays open until close.
void interrupt(int socket);
// The socket calls the calling thread has made through these functions
// (each wait, send, receive and check of waiting bytes is one), for
// counting the calls a transfer costs.
long callsMade();

} // namespace servicesocket
