/*
 * The HTTP side of the stand-in vLLM server in the offline test image: a
 * small static program that answers like vLLM's OpenAI-compatible API server.
 *
 *   api_server --port N --model NAME [--api-key KEY]...
 *
 * Routes: GET /health (200, empty body) and GET /v1/models (the served model
 * name, as vLLM lists it). Authentication as vLLM's AuthenticationMiddleware
 * does it: when keys are set (--api-key, or the VLLM_API_KEY environment
 * variable) every request whose path starts with "/v1", other than OPTIONS,
 * needs "Authorization: <scheme> <key>" with the scheme "bearer" in any case
 * and the key equal to one of them; otherwise 401 with vLLM's body
 * {"error":"Unauthorized"}. Paths outside /v1 (/health) stay open.
 *
 * Each connection is served by a child process of its own, so a handler may
 * keep its connection open and write as it goes (a streamed answer); the
 * routes are one table, so new ones are one line each.
 */
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#define MAX_HEAD 16384
#define MAX_BODY (1 << 20)
#define MAX_KEYS 8

static const char *model_name = "model";
static const char *keys[MAX_KEYS];
static int key_count;

struct request {
  char method[16];
  char path[2048];
  char authorization[4096];
  int has_authorization;
  long content_length;
  char *body;
};

static int write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

static const char *reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    default: return "Error";
  }
}

/* One whole response; the connection closes after it. */
static void respond(int fd, int status, const char *type, const char *body) {
  char head[512];
  size_t size = strlen(body);
  int n = snprintf(head, sizeof head,
                   "HTTP/1.1 %d %s\r\ncontent-type: %s\r\ncontent-length: %zu\r\nconnection: close\r\n\r\n",
                   status, reason(status), type, size);
  if (write_all(fd, head, (size_t)n) == 0) write_all(fd, body, size);
}

static void respond_json(int fd, int status, const char *body) { respond(fd, status, "application/json", body); }

/* A JSON string's contents for `text` (quotes and control bytes escaped). */
static void json_escape(const char *text, char *out, size_t room) {
  size_t at = 0;
  for (; *text && at + 7 < room; ++text) {
    unsigned char c = (unsigned char)*text;
    if (c == '"' || c == '\\') {
      out[at++] = '\\';
      out[at++] = (char)c;
    } else if (c < 0x20) {
      at += (size_t)snprintf(out + at, room - at, "\\u%04x", c);
    } else {
      out[at++] = (char)c;
    }
  }
  out[at] = '\0';
}

static void handle_health(int fd, const struct request *req) {
  (void)req;
  respond(fd, 200, "application/json", "");
}

static void handle_models(int fd, const struct request *req) {
  (void)req;
  char name[1024], body[2048];
  json_escape(model_name, name, sizeof name);
  snprintf(body, sizeof body,
           "{\"object\":\"list\",\"data\":[{\"id\":\"%s\",\"object\":\"model\",\"owned_by\":\"vllm\",\"root\":\"/model\"}]}",
           name);
  respond_json(fd, 200, body);
}

struct route {
  const char *method;
  const char *path;
  void (*handle)(int fd, const struct request *req);
};

static const struct route routes[] = {
    {"GET", "/health", handle_health},
    {"GET", "/v1/models", handle_models},
};

/* vLLM compares the whole text after the scheme with each key. */
static int authorized(const struct request *req) {
  if (key_count == 0) return 1;
  if (!req->has_authorization) return 0;
  const char *value = req->authorization;
  const char *space = strchr(value, ' ');
  if (!space || space - value != 6 || strncasecmp(value, "bearer", 6) != 0) return 0;
  const char *param = space + 1;
  int match = 0;
  for (int i = 0; i < key_count; ++i) match |= strcmp(param, keys[i]) == 0;
  return match;
}

static int header_is(const char *line, const char *name) {
  size_t n = strlen(name);
  return strncasecmp(line, name, n) == 0 && line[n] == ':';
}

static const char *header_value(const char *line, const char *name) {
  const char *v = line + strlen(name) + 1;
  while (*v == ' ' || *v == '\t') ++v;
  return v;
}

/* Reads the request head (and a body of known length); 0 when it reads. */
static int read_request(int fd, struct request *req, char *buffer, size_t room) {
  size_t used = 0;
  char *end = NULL;
  while (!end) {
    if (used + 1 >= room) return 413;
    ssize_t n = read(fd, buffer + used, room - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    used += (size_t)n;
    buffer[used] = '\0';
    end = strstr(buffer, "\r\n\r\n");
  }
  *end = '\0';
  char *line = buffer, *next;
  next = strstr(line, "\r\n");
  if (next) *next = '\0';
  if (sscanf(line, "%15s %2047s", req->method, req->path) != 2) return 400;
  char *query = strchr(req->path, '?');
  if (query) *query = '\0';
  while (next) {
    line = next + 2;
    next = strstr(line, "\r\n");
    if (next) *next = '\0';
    if (header_is(line, "authorization")) {
      snprintf(req->authorization, sizeof req->authorization, "%s", header_value(line, "authorization"));
      /* Trailing blanks are not part of a header's value. */
      size_t len = strlen(req->authorization);
      while (len > 0 && (req->authorization[len - 1] == ' ' || req->authorization[len - 1] == '\t')) req->authorization[--len] = '\0';
      req->has_authorization = 1;
    } else if (header_is(line, "content-length")) {
      req->content_length = strtol(header_value(line, "content-length"), NULL, 10);
    }
  }
  if (req->content_length < 0 || req->content_length > MAX_BODY) return 413;
  if (req->content_length > 0) {
    req->body = calloc(1, (size_t)req->content_length + 1);
    if (!req->body) return 413;
    size_t have = used - (size_t)(end + 4 - buffer);
    if (have > (size_t)req->content_length) have = (size_t)req->content_length;
    memcpy(req->body, end + 4, have);
    while (have < (size_t)req->content_length) {
      ssize_t n = read(fd, req->body + have, (size_t)req->content_length - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      have += (size_t)n;
    }
  }
  return 0;
}

static void serve_connection(int fd) {
  static char buffer[MAX_HEAD + 1];
  struct request req;
  memset(&req, 0, sizeof req);
  struct timeval limit = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int problem = read_request(fd, &req, buffer, sizeof buffer);
  if (problem < 0) return;
  if (problem == 400) return respond_json(fd, 400, "{\"detail\":\"Bad Request\"}");
  if (problem == 413) return respond_json(fd, 413, "{\"detail\":\"Content Too Large\"}");
  if (strcmp(req.method, "OPTIONS") != 0 && strncmp(req.path, "/v1", 3) == 0 && !authorized(&req)) {
    return respond_json(fd, 401, "{\"error\":\"Unauthorized\"}");
  }
  int path_known = 0;
  for (size_t i = 0; i < sizeof routes / sizeof routes[0]; ++i) {
    if (strcmp(routes[i].path, req.path) != 0) continue;
    path_known = 1;
    if (strcmp(routes[i].method, req.method) == 0) return routes[i].handle(fd, &req);
  }
  if (path_known) return respond_json(fd, 405, "{\"detail\":\"Method Not Allowed\"}");
  respond_json(fd, 404, "{\"detail\":\"Not Found\"}");
}

int main(int argc, char **argv) {
  int port = 8000;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--model") == 0 && i + 1 < argc) {
      model_name = argv[++i];
    } else if (strcmp(argv[i], "--api-key") == 0 && i + 1 < argc) {
      if (key_count < MAX_KEYS) keys[key_count++] = argv[++i];
    }
  }
  const char *env_key = getenv("VLLM_API_KEY");
  if (key_count == 0 && env_key && *env_key) keys[key_count++] = env_key;

  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 64) != 0) {
    perror("api_server");
    return 1;
  }
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) {
      if (errno == EINTR) continue;
      perror("api_server: accept");
      return 1;
    }
    pid_t child = fork();
    if (child == 0) {
      close(listener);
      serve_connection(fd);
      shutdown(fd, SHUT_WR);
      close(fd);
      _exit(0);
    }
    close(fd);
  }
}
