/*
 * The HTTP side of the stand-in vLLM server in the offline test image: a
 * small static program that answers like vLLM's OpenAI-compatible API server.
 *
 *   api_server --port N --model NAME [--api-key KEY]... [--tokens-per-second N]
 *              [--max-num-seqs N] [--max-model-len N]
 *
 * Routes: GET /health (200, empty body), GET /v1/models (the served model
 * name, as vLLM lists it), GET /metrics (vLLM's Prometheus page: the
 * serving figures below) and POST /v1/completions (a plain, unstreamed
 * completion of max_tokens tokens generated at a set rate) and POST
 * /v1/chat/completions (see the chat completions part below: the answer
 * echoes the last user message word by word, one word a token, streamed as
 * vLLM streams it, refusing a prompt of --max-model-len words or more). Authentication as vLLM's AuthenticationMiddleware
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
#include <math.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define MAX_HEAD 16384
#define MAX_BODY (1 << 20)
#define MAX_KEYS 8

static const char *model_name = "model";
/* Tokens a request generates per second (--stand-in-tokens-per-second). */
static double tokens_per_second = 50;
/* Requests served at once; more wait (vLLM's --max-num-seqs). */
static long max_num_seqs = 256;
/* The context a prompt must fit in (vLLM's --max-model-len). */
static long max_model_len = 32768;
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
    case 500: return "Internal Server Error";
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

/*
 * Serving figures: what vLLM publishes at /metrics, kept in memory shared by
 * the listening process and every connection's child (mapped before the
 * first fork) and changed with atomic operations only. A handler that serves
 * a request calls serving_begin when it takes it (it waits there while
 * max_num_seqs requests run, counted as waiting), serving_generated for each
 * batch of tokens it sends (the first call records the time to first token)
 * and serving_end once, with vLLM's finish reason.
 */
#define KV_CACHE_TOKENS 98304 /* the "GPU KV cache size" the entry point logs */
static const double ttft_bounds[] = {0.001, 0.005, 0.01, 0.02, 0.04, 0.06, 0.08, 0.1, 0.25, 0.5, 0.75,
                                     1.0, 2.5, 5.0, 7.5, 10.0, 20.0, 40.0, 80.0, 160.0, 640.0, 2560.0};
static const double latency_bounds[] = {0.3, 0.5, 0.8, 1.0, 1.5, 2.0, 2.5, 5.0, 10.0, 15.0, 20.0,
                                        30.0, 40.0, 50.0, 60.0, 120.0, 240.0, 480.0, 960.0, 1920.0, 7680.0};
#define TTFT_BUCKETS (sizeof ttft_bounds / sizeof ttft_bounds[0])
#define LATENCY_BUCKETS (sizeof latency_bounds / sizeof latency_bounds[0])

enum finish_reason { FINISHED_STOP, FINISHED_LENGTH, FINISHED_ABORT, FINISH_REASONS };
static const char *const finish_reason_names[FINISH_REASONS] = {"stop", "length", "abort"};

/* One histogram: observations per bucket (not cumulative, the last one past
 * every bound) and their sum in microseconds. */
struct serving_histogram {
  unsigned long long counts[32];
  unsigned long long sum_us;
};

struct serving_counters {
  long running, waiting;
  long kv_tokens; /* tokens the running requests hold in the KV cache */
  unsigned long long prompt_tokens, generation_tokens;
  unsigned long long finished[FINISH_REASONS];
  struct serving_histogram ttft, e2e;
  double created; /* when the counters started, seconds since 1970 */
};
static struct serving_counters *serving;

/* One request being served: when it arrived and the tokens it holds. */
struct serving_request {
  double arrival;
  long tokens;
  int has_first_token;
};

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void serving_setup(void) {
  serving = mmap(NULL, sizeof *serving, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (serving == MAP_FAILED) {
    perror("api_server: mmap");
    exit(1);
  }
  memset(serving, 0, sizeof *serving);
  serving->created = now_seconds();
}

static void observe(struct serving_histogram *h, const double *bounds, size_t n, double seconds) {
  size_t i = 0;
  while (i < n && seconds > bounds[i]) ++i;
  __atomic_add_fetch(&h->counts[i], 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&h->sum_us, (unsigned long long)(seconds * 1e6), __ATOMIC_SEQ_CST);
}

static void serving_begin(struct serving_request *r, long prompt_tokens) {
  r->arrival = now_seconds();
  r->tokens = prompt_tokens;
  r->has_first_token = 0;
  int counted_waiting = 0;
  for (;;) {
    long running = __atomic_load_n(&serving->running, __ATOMIC_SEQ_CST);
    if (running < max_num_seqs &&
        __atomic_compare_exchange_n(&serving->running, &running, running + 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      break;
    if (!counted_waiting) __atomic_add_fetch(&serving->waiting, 1, __ATOMIC_SEQ_CST);
    counted_waiting = 1;
    usleep(10000);
  }
  if (counted_waiting) __atomic_sub_fetch(&serving->waiting, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&serving->prompt_tokens, (unsigned long long)prompt_tokens, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&serving->kv_tokens, prompt_tokens, __ATOMIC_SEQ_CST);
}

static void serving_generated(struct serving_request *r, long tokens) {
  if (!r->has_first_token) {
    r->has_first_token = 1;
    observe(&serving->ttft, ttft_bounds, TTFT_BUCKETS, now_seconds() - r->arrival);
  }
  r->tokens += tokens;
  __atomic_add_fetch(&serving->generation_tokens, (unsigned long long)tokens, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&serving->kv_tokens, tokens, __ATOMIC_SEQ_CST);
}

static void serving_end(struct serving_request *r, enum finish_reason reason) {
  observe(&serving->e2e, latency_bounds, LATENCY_BUCKETS, now_seconds() - r->arrival);
  __atomic_add_fetch(&serving->finished[reason], 1, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&serving->kv_tokens, r->tokens, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&serving->running, 1, __ATOMIC_SEQ_CST);
}

static void pause_one_token(void) {
  if (tokens_per_second <= 0) return;
  struct timespec wait = {0, 0};
  long nanos = (long)(1e9 / tokens_per_second);
  wait.tv_sec = nanos / 1000000000L;
  wait.tv_nsec = nanos % 1000000000L;
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

/* Serves one admitted request as vLLM's scheduler would: it waits while
 * --max-num-seqs others run (counted as waiting), then makes `tokens` tokens
 * at --stand-in-tokens-per-second, handing each to `emit` (NULL: nothing to
 * send as it goes; -1 from it: the client is gone), counts them in the
 * figures and ends the request (finished by length, or aborted when cut
 * short). Returns how many tokens it made. */
typedef int (*token_emit)(long i, void *context);
static long serve_tokens(long prompt_tokens, long tokens, token_emit emit, void *context) {
  struct serving_request r;
  serving_begin(&r, prompt_tokens);
  long made = 0;
  for (; made < tokens; ++made) {
    pause_one_token();
    if (emit && emit(made, context) != 0) break;
    serving_generated(&r, 1);
  }
  serving_end(&r, made >= tokens ? FINISHED_LENGTH : FINISHED_ABORT);
  return made;
}

/* The text of a growing page. */
struct page {
  char *text;
  size_t size, room;
};

static void page_printf(struct page *p, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void page_printf(struct page *p, const char *format, ...) {
  for (;;) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(p->text + p->size, p->room - p->size, format, args);
    va_end(args);
    if (n < 0) return;
    if (p->size + (size_t)n < p->room) {
      p->size += (size_t)n;
      return;
    }
    size_t room = p->room * 2 + (size_t)n + 1;
    char *text = realloc(p->text, room);
    if (!text) return;
    p->text = text;
    p->room = room;
  }
}

/* A number as prometheus_client's floatToGoString prints it: Python's repr
 * of a float, with Go's exponent form from a million on. */
static void go_float(double value, char *out, size_t room) {
  char text[64];
  if (value != value) {
    snprintf(out, room, "NaN");
    return;
  }
  if (value == 0 || (fabs(value) >= 1e-4 && fabs(value) < 1e16)) {
    /* repr: the fewest decimals that read back the same, at least one. */
    for (int decimals = 1; decimals <= 20; ++decimals) {
      snprintf(text, sizeof text, "%.*f", decimals, value);
      if (strtod(text, NULL) == value) break;
    }
  } else {
    for (int digits = 1; digits <= 17; ++digits) {
      snprintf(text, sizeof text, "%.*g", digits, value);
      if (strtod(text, NULL) == value) break;
    }
  }
  const char *dot = strchr(text, '.');
  if (value > 0 && dot && dot - text > 6) {
    /* Go's form: the digits after the first, trailing zeros and dot cut. */
    char mantissa[64];
    size_t whole = (size_t)(dot - text);
    snprintf(mantissa, sizeof mantissa, "%c.%.*s%s", text[0], (int)(whole - 1), text + 1, dot + 1);
    size_t n = strlen(mantissa);
    while (n > 0 && (mantissa[n - 1] == '0' || mantissa[n - 1] == '.')) mantissa[--n] = '\0';
    snprintf(out, room, "%se+0%zu", mantissa, whole - 1);
    return;
  }
  snprintf(out, room, "%s", text);
}

static void metric_head(struct page *p, const char *name, const char *help, const char *type) {
  page_printf(p, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

static void metric_sample(struct page *p, const char *name, const char *labels, double value) {
  char number[64];
  go_float(value, number, sizeof number);
  page_printf(p, "%s{engine=\"0\",%smodel_name=\"%s\"} %s\n", name, labels, model_name, number);
}

/* A counter as prometheus_client writes it: NAME_total, then its _created gauge. */
static void metric_counter(struct page *p, const char *name, const char *help, double value) {
  char full[128];
  snprintf(full, sizeof full, "%s_total", name);
  metric_head(p, full, help, "counter");
  metric_sample(p, full, "", value);
  snprintf(full, sizeof full, "%s_created", name);
  metric_head(p, full, help, "gauge");
  metric_sample(p, full, "", serving->created);
}

static void metric_histogram(struct page *p, const char *name, const char *help, const struct serving_histogram *h,
                             const double *bounds, size_t n) {
  char full[128], labels[96], bound[64];
  metric_head(p, name, help, "histogram");
  snprintf(full, sizeof full, "%s_bucket", name);
  unsigned long long total = 0;
  for (size_t i = 0; i <= n; ++i) {
    total += __atomic_load_n(&h->counts[i], __ATOMIC_SEQ_CST);
    if (i < n) go_float(bounds[i], bound, sizeof bound);
    snprintf(labels, sizeof labels, "le=\"%s\",", i < n ? bound : "+Inf");
    metric_sample(p, full, labels, (double)total);
  }
  snprintf(full, sizeof full, "%s_count", name);
  metric_sample(p, full, "", (double)total);
  snprintf(full, sizeof full, "%s_sum", name);
  metric_sample(p, full, "", (double)__atomic_load_n(&h->sum_us, __ATOMIC_SEQ_CST) / 1e6);
  snprintf(full, sizeof full, "%s_created", name);
  metric_head(p, full, help, "gauge");
  metric_sample(p, full, "", serving->created);
}

/* GET /metrics: the series of vLLM's PrometheusStatLogger (the V1 engine,
 * labels engine and model_name, sorted as prometheus_client sorts them). */
static void handle_metrics(int fd, const struct request *req) {
  (void)req;
  struct page p = {malloc(16384), 0, 16384};
  if (!p.text) return respond_json(fd, 500, "{\"detail\":\"Internal Server Error\"}");
  p.text[0] = '\0';
  const double kv = (double)__atomic_load_n(&serving->kv_tokens, __ATOMIC_SEQ_CST) / KV_CACHE_TOKENS;
  metric_head(&p, "vllm:num_requests_running", "Number of requests in model execution batches.", "gauge");
  metric_sample(&p, "vllm:num_requests_running", "", (double)__atomic_load_n(&serving->running, __ATOMIC_SEQ_CST));
  metric_head(&p, "vllm:num_requests_waiting", "Number of requests waiting to be processed.", "gauge");
  metric_sample(&p, "vllm:num_requests_waiting", "", (double)__atomic_load_n(&serving->waiting, __ATOMIC_SEQ_CST));
  metric_head(&p, "vllm:gpu_cache_usage_perc",
              "GPU KV-cache usage. 1 means 100 percent usage.DEPRECATED: Use vllm:kv_cache_usage_perc instead.",
              "gauge");
  metric_sample(&p, "vllm:gpu_cache_usage_perc", "", kv);
  metric_head(&p, "vllm:kv_cache_usage_perc", "KV-cache usage. 1 means 100 percent usage.", "gauge");
  metric_sample(&p, "vllm:kv_cache_usage_perc", "", kv);
  metric_counter(&p, "vllm:num_preemptions", "Cumulative number of preemption from the engine.", 0);
  metric_counter(&p, "vllm:prompt_tokens", "Number of prefill tokens processed.",
                 (double)__atomic_load_n(&serving->prompt_tokens, __ATOMIC_SEQ_CST));
  metric_counter(&p, "vllm:generation_tokens", "Number of generation tokens processed.",
                 (double)__atomic_load_n(&serving->generation_tokens, __ATOMIC_SEQ_CST));
  metric_head(&p, "vllm:request_success_total", "Count of successfully processed requests.", "counter");
  char labels[64];
  for (int i = 0; i < FINISH_REASONS; ++i) {
    snprintf(labels, sizeof labels, "finished_reason=\"%s\",", finish_reason_names[i]);
    metric_sample(&p, "vllm:request_success_total", labels,
                  (double)__atomic_load_n(&serving->finished[i], __ATOMIC_SEQ_CST));
  }
  metric_head(&p, "vllm:request_success_created", "Count of successfully processed requests.", "gauge");
  for (int i = 0; i < FINISH_REASONS; ++i) {
    snprintf(labels, sizeof labels, "finished_reason=\"%s\",", finish_reason_names[i]);
    metric_sample(&p, "vllm:request_success_created", labels, serving->created);
  }
  metric_histogram(&p, "vllm:time_to_first_token_seconds", "Histogram of time to first token in seconds.",
                   &serving->ttft, ttft_bounds, TTFT_BUCKETS);
  metric_histogram(&p, "vllm:e2e_request_latency_seconds", "Histogram of e2e request latency in seconds.",
                   &serving->e2e, latency_bounds, LATENCY_BUCKETS);
  respond(fd, 200, "text/plain; version=0.0.4; charset=utf-8", p.text);
  free(p.text);
}

/* The integer after "KEY": in a JSON body, or `fallback`. A stand-in's
 * reading: the first occurrence of the key anywhere. */
static long json_integer(const char *body, const char *key, long fallback) {
  char quoted[64];
  snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char *at = body ? strstr(body, quoted) : NULL;
  if (!at) return fallback;
  at += strlen(quoted);
  while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r') ++at;
  if (*at != ':') return fallback;
  char *end;
  long value = strtol(at + 1, &end, 10);
  return end == at + 1 ? fallback : value;
}

/* The words of the string after "KEY": in a JSON body, as a token count. */
static long json_string_words(const char *body, const char *key) {
  char quoted[64];
  snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char *at = body ? strstr(body, quoted) : NULL;
  if (!at) return 0;
  at = strchr(at + strlen(quoted), '"');
  if (!at) return 0;
  long words = 0;
  int in_word = 0;
  for (++at; *at && *at != '"'; ++at) {
    if (*at == '\\' && at[1]) ++at;
    int blank = *at == ' ' || *at == '\n' || *at == '\t';
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

/* POST /v1/completions without streaming: max_tokens (16 unless given, as
 * vLLM's CompletionRequest) tokens of "hello", generated at
 * tokens_per_second, answered in one piece with vLLM's usage figures. */
static void handle_completions(int fd, const struct request *req) {
  long max_tokens = json_integer(req->body, "max_tokens", 16);
  if (max_tokens < 1 || max_tokens > 100000) {
    return respond_json(fd, 400,
                        "{\"object\":\"error\",\"message\":\"max_tokens must be at least 1, got 0.\",\"type\":"
                        "\"BadRequestError\",\"param\":null,\"code\":400}");
  }
  long prompt_tokens = json_string_words(req->body, "prompt") + 1; /* and the start token */
  serve_tokens(prompt_tokens, max_tokens, NULL, NULL);
  char *text = malloc((size_t)max_tokens * 6 + 1), name[1024];
  if (!text) return respond_json(fd, 500, "{\"detail\":\"Internal Server Error\"}");
  for (long i = 0; i < max_tokens; ++i) memcpy(text + i * 6, " hello", 6);
  text[max_tokens * 6] = '\0';
  json_escape(model_name, name, sizeof name);
  struct page p = {malloc(1024 + (size_t)max_tokens * 6), 0, 1024 + (size_t)max_tokens * 6};
  if (p.text) {
    page_printf(&p,
                "{\"id\":\"cmpl-%08lx%08lx\",\"object\":\"text_completion\",\"created\":%ld,\"model\":\"%s\","
                "\"choices\":[{\"index\":0,\"text\":\"%s\",\"logprobs\":null,\"finish_reason\":\"length\","
                "\"stop_reason\":null,\"prompt_logprobs\":null}],\"usage\":{\"prompt_tokens\":%ld,"
                "\"total_tokens\":%ld,\"completion_tokens\":%ld,\"prompt_tokens_details\":null},"
                "\"kv_transfer_params\":null}",
                (unsigned long)random(), (unsigned long)random(), (long)time(NULL), name, text, prompt_tokens,
                prompt_tokens + max_tokens, max_tokens);
    respond_json(fd, 200, p.text);
  }
  free(p.text);
  free(text);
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

/* ---- Chat completions ----------------------------------------------------
 * The request's fields that matter here, read with a small JSON scanner that
 * skips everything else; the answer's shapes are vLLM's (serving_chat.py and
 * protocol.py): "data: " lines of chat.completion.chunk objects, a usage
 * chunk with empty choices when stream_options.include_usage is true, and
 * "data: [DONE]". Errors are vLLM's ErrorResponse {"error":{...}}. */

#define MAX_WORDS 4096

struct chat_request {
  int stream;
  int include_usage;
  long max_tokens; /* -1 when not given */
  char model[512];
  int has_model;
  long prompt_tokens;       /* words of every message's text */
  char last_user[8192];     /* the last user message's text */
};

struct scanner {
  const char *p;
  const char *end;
  int depth;
};

static void skip_space(struct scanner *s) {
  while (s->p < s->end && (*s->p == ' ' || *s->p == '\t' || *s->p == '\n' || *s->p == '\r')) ++s->p;
}

static int put_utf8(char *out, size_t room, size_t *at, unsigned code) {
  char bytes[4];
  size_t n;
  if (code < 0x80) {
    bytes[0] = (char)code, n = 1;
  } else if (code < 0x800) {
    bytes[0] = (char)(0xC0 | (code >> 6)), bytes[1] = (char)(0x80 | (code & 0x3F)), n = 2;
  } else if (code < 0x10000) {
    bytes[0] = (char)(0xE0 | (code >> 12)), bytes[1] = (char)(0x80 | ((code >> 6) & 0x3F));
    bytes[2] = (char)(0x80 | (code & 0x3F)), n = 3;
  } else {
    bytes[0] = (char)(0xF0 | (code >> 18)), bytes[1] = (char)(0x80 | ((code >> 12) & 0x3F));
    bytes[2] = (char)(0x80 | ((code >> 6) & 0x3F)), bytes[3] = (char)(0x80 | (code & 0x3F)), n = 4;
  }
  for (size_t i = 0; i < n; ++i) {
    if (out && *at + 1 < room) out[*at] = bytes[i];
    ++*at;
  }
  return 0;
}

static int hex4(const char *p, unsigned *value) {
  *value = 0;
  for (int i = 0; i < 4; ++i) {
    int c = p[i], d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    *value = *value * 16 + (unsigned)d;
  }
  return 0;
}

/* A JSON string at s->p, decoded into out (cut to room, always ended);
 * -1 when it is not a well-formed string. */
static int scan_string(struct scanner *s, char *out, size_t room) {
  size_t at = 0;
  if (s->p >= s->end || *s->p != '"') return -1;
  ++s->p;
  while (s->p < s->end && *s->p != '"') {
    unsigned char c = (unsigned char)*s->p++;
    if (c < 0x20) return -1;
    if (c != '\\') {
      if (out && at + 1 < room) out[at] = (char)c;
      ++at;
      continue;
    }
    if (s->p >= s->end) return -1;
    char e = *s->p++;
    unsigned code = 0;
    switch (e) {
      case '"': case '\\': case '/': code = (unsigned char)e; break;
      case 'b': code = '\b'; break;
      case 'f': code = '\f'; break;
      case 'n': code = '\n'; break;
      case 'r': code = '\r'; break;
      case 't': code = '\t'; break;
      case 'u':
        if (s->end - s->p < 4 || hex4(s->p, &code) != 0) return -1;
        s->p += 4;
        if (code >= 0xD800 && code < 0xDC00 && s->end - s->p >= 6 && s->p[0] == '\\' && s->p[1] == 'u') {
          unsigned low;
          if (hex4(s->p + 2, &low) == 0 && low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            s->p += 6;
          }
        }
        break;
      default: return -1;
    }
    put_utf8(out, room, &at, code);
  }
  if (s->p >= s->end) return -1;
  ++s->p;
  if (out && room > 0) out[at < room ? at : room - 1] = '\0';
  return 0;
}

static int skip_value(struct scanner *s);

static int skip_container(struct scanner *s, char close) {
  if (++s->depth > 64) return -1;
  ++s->p;
  skip_space(s);
  if (s->p < s->end && *s->p == close) {
    ++s->p;
    --s->depth;
    return 0;
  }
  for (;;) {
    skip_space(s);
    if (close == '}') {
      if (scan_string(s, NULL, 0) != 0) return -1;
      skip_space(s);
      if (s->p >= s->end || *s->p != ':') return -1;
      ++s->p;
    }
    if (skip_value(s) != 0) return -1;
    skip_space(s);
    if (s->p < s->end && *s->p == ',') {
      ++s->p;
      continue;
    }
    if (s->p < s->end && *s->p == close) {
      ++s->p;
      --s->depth;
      return 0;
    }
    return -1;
  }
}

static int skip_value(struct scanner *s) {
  skip_space(s);
  if (s->p >= s->end) return -1;
  char c = *s->p;
  if (c == '"') return scan_string(s, NULL, 0);
  if (c == '{') return skip_container(s, '}');
  if (c == '[') return skip_container(s, ']');
  const char *start = s->p;
  while (s->p < s->end && (isalnum((unsigned char)*s->p) || *s->p == '-' || *s->p == '+' || *s->p == '.')) ++s->p;
  return s->p > start ? 0 : -1;
}

/* Iterates the members of the object at s->p: key into `key`, s->p at the
 * value; `visit` must consume the value. */
typedef int (*member_visit)(struct scanner *s, const char *key, void *context);
static int scan_object(struct scanner *s, member_visit visit, void *context) {
  skip_space(s);
  if (s->p >= s->end || *s->p != '{') return -1;
  if (++s->depth > 64) return -1;
  ++s->p;
  skip_space(s);
  if (s->p < s->end && *s->p == '}') {
    ++s->p;
    --s->depth;
    return 0;
  }
  for (;;) {
    char key[64];
    skip_space(s);
    if (scan_string(s, key, sizeof key) != 0) return -1;
    skip_space(s);
    if (s->p >= s->end || *s->p != ':') return -1;
    ++s->p;
    skip_space(s);
    if (visit(s, key, context) != 0) return -1;
    skip_space(s);
    if (s->p < s->end && *s->p == ',') {
      ++s->p;
      continue;
    }
    if (s->p < s->end && *s->p == '}') {
      ++s->p;
      --s->depth;
      return 0;
    }
    return -1;
  }
}

/* Iterates the elements of the array at s->p (its '['); `element` must
 * consume each one. */
typedef int (*element_visit)(struct scanner *s, void *context);
static int scan_array(struct scanner *s, element_visit element, void *context) {
  ++s->p;
  skip_space(s);
  if (s->p < s->end && *s->p == ']') return ++s->p, 0;
  for (;;) {
    if (element(s, context) != 0) return -1;
    skip_space(s);
    if (s->p < s->end && *s->p == ',') {
      ++s->p;
      continue;
    }
    if (s->p < s->end && *s->p == ']') return ++s->p, 0;
    return -1;
  }
}

static long count_words(const char *text) {
  long words = 0;
  int in_word = 0;
  for (; *text; ++text) {
    int space = isspace((unsigned char)*text);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

struct message_scan {
  char role[32];
  char text[8192];
  long words;
};

/* A content part {"type":"text","text":"..."}: its text counts. */
static int visit_part(struct scanner *s, const char *key, void *context) {
  struct message_scan *m = context;
  if (strcmp(key, "text") == 0 && s->p < s->end && *s->p == '"') {
    char text[8192];
    if (scan_string(s, text, sizeof text) != 0) return -1;
    m->words += count_words(text);
    snprintf(m->text, sizeof m->text, "%s", text);
    return 0;
  }
  return skip_value(s);
}

static int scan_part(struct scanner *s, void *context) { return scan_object(s, visit_part, context); }

static int visit_message(struct scanner *s, const char *key, void *context) {
  struct message_scan *m = context;
  if (strcmp(key, "role") == 0) return scan_string(s, m->role, sizeof m->role);
  if (strcmp(key, "content") == 0 && s->p < s->end && *s->p == '"') {
    /* Counted in pieces, so a long text is counted whole. */
    const char *start = s->p;
    if (scan_string(s, m->text, sizeof m->text) != 0) return -1;
    struct scanner again = {start, s->p, 0};
    static char whole[MAX_BODY + 1];
    if (scan_string(&again, whole, sizeof whole) != 0) return -1;
    m->words += count_words(whole);
    return 0;
  }
  if (strcmp(key, "content") == 0 && s->p < s->end && *s->p == '[') return scan_array(s, scan_part, m);
  return skip_value(s);
}

static int visit_stream_options(struct scanner *s, const char *key, void *context) {
  struct chat_request *chat = context;
  if (strcmp(key, "include_usage") == 0) chat->include_usage = s->end - s->p >= 4 && strncmp(s->p, "true", 4) == 0;
  return skip_value(s);
}

/* One message of the request: its words count to the prompt, and the last
 * user message is kept. */
static int scan_message(struct scanner *s, void *context) {
  struct chat_request *chat = context;
  struct message_scan m;
  memset(&m, 0, sizeof m);
  if (scan_object(s, visit_message, &m) != 0) return -1;
  chat->prompt_tokens += m.words;
  if (strcmp(m.role, "user") == 0) snprintf(chat->last_user, sizeof chat->last_user, "%s", m.text);
  return 0;
}

static int visit_chat(struct scanner *s, const char *key, void *context) {
  struct chat_request *chat = context;
  if (strcmp(key, "stream") == 0) {
    chat->stream = s->end - s->p >= 4 && strncmp(s->p, "true", 4) == 0;
    return skip_value(s);
  }
  if (strcmp(key, "max_tokens") == 0 || strcmp(key, "max_completion_tokens") == 0) {
    if (s->p < s->end && isdigit((unsigned char)*s->p)) chat->max_tokens = strtol(s->p, NULL, 10);
    return skip_value(s);
  }
  if (strcmp(key, "model") == 0 && s->p < s->end && *s->p == '"') {
    chat->has_model = 1;
    return scan_string(s, chat->model, sizeof chat->model);
  }
  if (strcmp(key, "stream_options") == 0 && s->p < s->end && *s->p == '{') {
    return scan_object(s, visit_stream_options, chat);
  }
  if (strcmp(key, "messages") == 0 && s->p < s->end && *s->p == '[') return scan_array(s, scan_message, chat);
  return skip_value(s);
}

/* vLLM's ErrorResponse. */
static void respond_error(int fd, int status, const char *type, const char *param, const char *message) {
  char text[2048], body[4096], param_json[128];
  json_escape(message, text, sizeof text);
  if (param) snprintf(param_json, sizeof param_json, "\"%s\"", param);
  else snprintf(param_json, sizeof param_json, "null");
  snprintf(body, sizeof body, "{\"error\":{\"message\":\"%s\",\"type\":\"%s\",\"param\":%s,\"code\":%d}}", text, type,
           param_json, status);
  respond_json(fd, status, body);
}

/* One event as one chunk of the chunked body, handed to the socket in one
 * write as uvicorn does (its chunk's size line, data and end joined); -1 once
 * the client is gone. */
static int send_event(int fd, const char *data) {
  char chunk[4096 + 64];
  size_t size = strlen(data) + 8; /* "data: " + data + "\n\n" */
  int n = snprintf(chunk, sizeof chunk, "%zx\r\ndata: %s\n\n\r\n", size, data);
  if (n < 0 || (size_t)n >= sizeof chunk) return -1;
  return write_all(fd, chunk, (size_t)n);
}

/* The i-th word of the answer: the last user message's words in turn
 * ("Hello" when it has none), each after a space but the first. */
static const char *answer_word(const char *text, long i, char *word, size_t room) {
  long words = count_words(text);
  if (words == 0) text = "Hello", words = 1;
  long want = i % words, at = -1;
  const char *p = text;
  while (*p) {
    while (*p && isspace((unsigned char)*p)) ++p;
    if (!*p) break;
    const char *start = p;
    while (*p && !isspace((unsigned char)*p)) ++p;
    if (++at == want) {
      size_t n = (size_t)(p - start);
      size_t lead = i > 0 ? 1 : 0;
      if (n + lead + 1 > room) n = room - lead - 1;
      if (lead) word[0] = ' ';
      memcpy(word + lead, start, n);
      word[n + lead] = '\0';
      return word;
    }
  }
  snprintf(word, room, "%s", i > 0 ? " Hello" : "Hello");
  return word;
}

/* A chat answer being made: where its words go. */
struct chat_answer {
  int fd;
  const struct chat_request *chat;
  long tokens;
  char prefix[1536]; /* a streamed chunk's fields before "choices" */
  char *content;     /* an unstreamed answer's text */
  size_t at, room;
};

/* The i-th word added to an unstreamed answer. */
static int append_word(long i, void *context) {
  struct chat_answer *a = context;
  char word[256];
  answer_word(a->chat->last_user, i, word, sizeof word);
  a->at += (size_t)snprintf(a->content + a->at, a->room - a->at, "%s", word);
  if (a->at >= a->room) a->at = a->room - 1;
  return 0;
}

/* The i-th word sent as a chunk of its own, the last one with its finish
 * reason. */
static int send_word(long i, void *context) {
  struct chat_answer *a = context;
  char word[256], text[1024], data[4096];
  json_escape(answer_word(a->chat->last_user, i, word, sizeof word), text, sizeof text);
  if (i + 1 < a->tokens) {
    snprintf(data, sizeof data,
             "%s,\"choices\":[{\"index\":0,\"delta\":{\"content\":\"%s\"},\"logprobs\":null,\"finish_reason\":null}]}",
             a->prefix, text);
  } else {
    snprintf(data, sizeof data,
             "%s,\"choices\":[{\"index\":0,\"delta\":{\"content\":\"%s\"},\"logprobs\":null,\"finish_reason\":"
             "\"length\",\"stop_reason\":null}]}",
             a->prefix, text);
  }
  return send_event(a->fd, data);
}

static void handle_chat(int fd, const struct request *req) {
  struct chat_request chat;
  memset(&chat, 0, sizeof chat);
  chat.max_tokens = -1;
  struct scanner s = {req->body ? req->body : "", req->body ? req->body + req->content_length : "", 0};
  if (!req->body || scan_object(&s, visit_chat, &chat) != 0) {
    return respond_error(fd, 400, "BadRequestError", NULL, "Expecting value: line 1 column 1 (char 0)");
  }
  if (chat.has_model && strcmp(chat.model, model_name) != 0) {
    char message[1024];
    snprintf(message, sizeof message, "The model `%s` does not exist.", chat.model);
    return respond_error(fd, 404, "NotFoundError", "model", message);
  }
  if (chat.prompt_tokens >= max_model_len) {
    char message[512];
    snprintf(message, sizeof message,
             "This model's maximum context length is %ld tokens. However, your request has %ld input tokens. "
             "Please reduce the length of the input messages.",
             max_model_len, chat.prompt_tokens);
    return respond_error(fd, 400, "BadRequestError", "input_tokens", message);
  }
  long room = max_model_len - chat.prompt_tokens;
  if (chat.max_tokens > room) {
    char message[512];
    snprintf(message, sizeof message,
             "'max_tokens' or 'max_completion_tokens' is too large: %ld. This model's maximum context length is %ld "
             "tokens and your request has %ld input tokens (%ld > %ld - %ld).",
             chat.max_tokens, max_model_len, chat.prompt_tokens, chat.max_tokens, max_model_len, chat.prompt_tokens);
    return respond_error(fd, 400, "BadRequestError", NULL, message);
  }
  long tokens = chat.max_tokens >= 0 ? chat.max_tokens : room;
  struct chat_answer answer;
  memset(&answer, 0, sizeof answer);
  answer.fd = fd;
  answer.chat = &chat;
  answer.tokens = tokens;
  char id[64], name[1024], data[4096];
  snprintf(id, sizeof id, "chatcmpl-%08lx%08lx", (unsigned long)getpid(), (unsigned long)time(NULL));
  json_escape(model_name, name, sizeof name);
  long created = (long)time(NULL);
  if (!chat.stream) {
    static char content[MAX_WORDS * 64], escaped[MAX_WORDS * 64 * 2];
    answer.content = content;
    answer.room = sizeof content;
    long made = serve_tokens(chat.prompt_tokens, tokens < MAX_WORDS ? tokens : MAX_WORDS, append_word, &answer);
    json_escape(content, escaped, sizeof escaped);
    static char body[sizeof escaped + 1024];
    snprintf(body, sizeof body,
             "{\"id\":\"%s\",\"object\":\"chat.completion\",\"created\":%ld,\"model\":\"%s\",\"choices\":[{\"index\":0,"
             "\"message\":{\"role\":\"assistant\",\"content\":\"%s\"},\"logprobs\":null,\"finish_reason\":\"length\","
             "\"stop_reason\":null}],\"usage\":{\"prompt_tokens\":%ld,\"total_tokens\":%ld,\"completion_tokens\":%ld}}",
             id, created, name, escaped, chat.prompt_tokens, chat.prompt_tokens + made, made);
    return respond_json(fd, 200, body);
  }
  const char *head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream; charset=utf-8\r\ntransfer-encoding: chunked\r\n"
      "connection: close\r\n\r\n";
  snprintf(answer.prefix, sizeof answer.prefix,
           "{\"id\":\"%s\",\"object\":\"chat.completion.chunk\",\"created\":%ld,\"model\":\"%s\"", id, created, name);
  snprintf(data, sizeof data,
           "%s,\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},\"logprobs\":null,"
           "\"finish_reason\":null}]}",
           answer.prefix);
  /* A client gone before the first token is not served. */
  if (write_all(fd, head, strlen(head)) != 0 || send_event(fd, data) != 0) return;
  long made = serve_tokens(chat.prompt_tokens, tokens, send_word, &answer);
  if (made < tokens) return;
  if (chat.include_usage) {
    snprintf(data, sizeof data,
             "%s,\"choices\":[],\"usage\":{\"prompt_tokens\":%ld,\"total_tokens\":%ld,\"completion_tokens\":%ld}}",
             answer.prefix, chat.prompt_tokens, chat.prompt_tokens + made, made);
    if (send_event(fd, data) != 0) return;
  }
  if (send_event(fd, "[DONE]") == 0) write_all(fd, "0\r\n\r\n", 5);
}

struct route {
  const char *method;
  const char *path;
  void (*handle)(int fd, const struct request *req);
};

static const struct route routes[] = {
    {"GET", "/health", handle_health},
    {"GET", "/v1/models", handle_models},
    {"GET", "/metrics", handle_metrics},
    {"POST", "/v1/completions", handle_completions},
    {"POST", "/v1/chat/completions", handle_chat},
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
  /* Nagle's algorithm off, as asyncio sets it for every TCP transport
   * (uvicorn's): a streamed event goes out when written, never held for the
   * acknowledgement of the one before. */
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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
    } else if (strcmp(argv[i], "--tokens-per-second") == 0 && i + 1 < argc) {
      tokens_per_second = atof(argv[++i]);
    } else if (strcmp(argv[i], "--max-model-len") == 0 && i + 1 < argc) {
      max_model_len = atol(argv[++i]);
    } else if (strcmp(argv[i], "--max-num-seqs") == 0 && i + 1 < argc) {
      max_num_seqs = atol(argv[++i]);
      if (max_num_seqs < 1) max_num_seqs = 1;
    } else if (strcmp(argv[i], "--api-key") == 0 && i + 1 < argc) {
      if (key_count < MAX_KEYS) keys[key_count++] = argv[++i];
    }
  }
  const char *env_key = getenv("VLLM_API_KEY");
  if (key_count == 0 && env_key && *env_key) keys[key_count++] = env_key;

  serving_setup();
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
