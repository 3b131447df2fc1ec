/* The floor of `mox send` to a listening perch: connect to the listener,
 * write one frame (4-byte big-endian length, then the text), shut down the
 * sending side and wait for the listener's orderly close, which confirms
 * that it has read the frame.
 * The text is mox's: a reply-to line naming the sender, then the body.
 * Usage: bare_deliver 127.0.0.1:PORT FROM BODY */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bare_deliver 127.0.0.1:PORT FROM BODY\n");
    return 2;
  }
  const char* colon = strrchr(argv[1], ':');
  if (colon == NULL) return 2;
  char host[64];
  snprintf(host, sizeof host, "%.*s", (int)(colon - argv[1]), argv[1]);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(colon + 1));
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) return 2;

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  char frame[4096];
  int length = snprintf(frame + 4, sizeof frame - 4, "__REPLY_TO__:%s\n%s\n", argv[2], argv[3]);
  if (length < 0 || (size_t)length >= sizeof frame - 4) return 2;
  uint32_t prefix = htonl((uint32_t)length);
  memcpy(frame, &prefix, 4);
  if (write(fd, frame, (size_t)length + 4) != (ssize_t)length + 4) return 1;
  shutdown(fd, SHUT_WR);
  char rest[256];
  ssize_t got;
  while ((got = read(fd, rest, sizeof rest)) > 0) {
  }
  close(fd);
  return got == 0 ? 0 : 1;
}
