// Tests of the server's gate on a real libmicrohttpd daemon on loopback,
// driven by libcurl: 401 with the realm before an upload is read, logins,
// the slowing down of guessing per address, and TLS credentials made at
// test time.

#include "gatekeeper.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel_test_support.h"

namespace ostrel_server {
namespace {

using namespace std::chrono_literals;

// A small server in the shape the gate expects: GET /REPO/PATH needs read
// access, POST needs write access; both are decided on the first call.
class GateServer {
 public:
  GateServer(Gatekeeper *gate, const TlsCredentials *tls = nullptr) : gate_(gate) {
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (tls) {
      daemon_ = MHD_start_daemon(
          flags | MHD_USE_TLS, 0, nullptr, nullptr, handle, this, MHD_OPTION_SOCK_ADDR, &addr,
          MHD_OPTION_HTTPS_MEM_CERT, tls->cert_pem.c_str(), MHD_OPTION_HTTPS_MEM_KEY,
          tls->key_pem.c_str(), MHD_OPTION_HTTPS_PRIORITIES, kTlsPriorities, MHD_OPTION_END);
    } else {
      daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, handle, this, MHD_OPTION_SOCK_ADDR,
                                 &addr, MHD_OPTION_END);
    }
    if (daemon_) port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
  }
  ~GateServer() {
    if (daemon_) MHD_stop_daemon(daemon_);
  }
  bool running() const { return daemon_ != nullptr; }
  int port() const { return port_; }
  std::atomic<long> body_bytes{0};

 private:
  static MHD_Result answer(MHD_Connection *c, unsigned status, const std::string &text) {
    MHD_Response *r = MHD_create_response_from_buffer(text.size(), const_cast<char *>(text.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    MHD_Result ret = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ret;
  }

  static MHD_Result handle(void *cls, MHD_Connection *c, const char *url, const char *method,
                           const char *, const char *, size_t *upload_size, void **state) {
    auto *self = static_cast<GateServer *>(cls);
    if (!*state) {
      // First call: headers only.  Decide before any body is read.
      std::string user;
      LoginThrottle::Duration wait{};
      Gatekeeper::Outcome outcome = self->gate_->identify(c, client_address(c), &user, &wait);
      std::string_view path = url;
      path.remove_prefix(1);
      std::string repo(path.substr(0, path.find('/')));
      std::string inner =
          path.find('/') == std::string_view::npos ? "/" : std::string(path.substr(path.find('/')));
      bool write = std::string_view(method) == "POST";
      MHD_Response *body =
          MHD_create_response_from_buffer(7, const_cast<char *>("refused"), MHD_RESPMEM_PERSISTENT);
      MHD_Result ret = MHD_YES;
      bool refused = true;
      const char *who = user.empty() ? nullptr : user.c_str();
      if (outcome == Gatekeeper::Outcome::throttled)
        ret = Gatekeeper::queue_throttled(c, wait, body);
      else if (outcome == Gatekeeper::Outcome::challenge)
        ret = self->gate_->queue_challenge(c, body);
      else if (write ? self->gate_->rules()->may_write(repo, inner, who)
                     : self->gate_->rules()->may_read(repo, inner, who))
        refused = false;
      else if (!who)
        ret = self->gate_->queue_challenge(c, body);
      else
        ret = MHD_queue_response(c, MHD_HTTP_FORBIDDEN, body);
      MHD_destroy_response(body);
      if (refused) return ret;
      *state = new std::string(user.empty() ? "(anonymous)" : user);
      return MHD_YES;
    }
    auto *user = static_cast<std::string *>(*state);
    if (*upload_size) {
      self->body_bytes += static_cast<long>(*upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    std::string text = "hello " + *user;
    delete user;
    *state = nullptr;
    return answer(c, MHD_HTTP_OK, text);
  }

  Gatekeeper *gate_;
  MHD_Daemon *daemon_ = nullptr;
  int port_ = 0;
};

struct Reply {
  long status = 0;
  std::string body;
  std::string headers;
  curl_off_t uploaded = 0;
  CURLcode result = CURLE_OK;
};

size_t collect(char *data, size_t size, size_t n, void *out) {
  static_cast<std::string *>(out)->append(data, size * n);
  return size * n;
}

struct Request {
  std::string url;
  const char *userpwd = nullptr;
  long post_bytes = -1;  // -1: a GET
  const char *source_address = nullptr;
  const char *ca_file = nullptr;
};

Reply fetch(const Request &req) {
  Reply reply;
  CURL *curl = curl_easy_init();
  std::string upload(req.post_bytes > 0 ? static_cast<std::size_t>(req.post_bytes) : 0, 'x');
  curl_slist *headers = curl_slist_append(nullptr, "Expect: 100-continue");
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // loopback only, never a proxy
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Without this, curl sends the body anyway after waiting a second.
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 30000L);
  if (req.userpwd) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, req.userpwd);
  }
  if (req.post_bytes >= 0) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, upload.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.size()));
  }
  if (req.source_address) curl_easy_setopt(curl, CURLOPT_INTERFACE, req.source_address);
  if (req.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, req.ca_file);
  reply.result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &reply.uploaded);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return reply;
}

class GatekeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(init_password_hashing(), nullptr);
    UsersFile users;
    ASSERT_EQ(users.set_password("alice", "right"), nullptr);
    ASSERT_EQ(users.set_password("bob", "bobs"), nullptr);
    users_ = dir_.path() + "/users";
    ASSERT_EQ(users.save(users_.c_str()), nullptr);
    rules_ = dir_.path() + "/rules";
    std::ofstream(rules_) << "/proj/pub * r\n/proj alice rw\n/proj bob r\n";
    ASSERT_EQ(Gatekeeper::create(
                  &gate_, "ostrel test", users_.c_str(), rules_.c_str(),
                  LoginThrottleSettings{1000ms, 8000ms, 10min, 100},
                  [this](const std::string &line) {
                    std::lock_guard<std::mutex> lock(log_mutex_);
                    log_.push_back(line);
                  },
                  [this] { return now_.load(); }),
              nullptr);
  }

  std::string url(int port, const char *path, const char *host = "127.0.0.1") {
    return "http://" + std::string(host) + ":" + std::to_string(port) + path;
  }

  ostrel_test::TempDir dir_;
  std::string users_, rules_;
  std::unique_ptr<Gatekeeper> gate_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  std::atomic<LoginThrottle::Clock::time_point> now_{LoginThrottle::Clock::time_point{}};
};

TEST_F(GatekeeperTest, AnswersDependOnWhoAsksAndARefusedUploadIsNotTransferred) {
  GateServer server(gate_.get());
  ASSERT_TRUE(server.running());
  int port = server.port();
  struct Case {
    const char *what;
    const char *path;
    const char *userpwd;
    long post_bytes;
    long status;
    const char *body;
  } cases[] = {
      {"anonymous read where everyone reads", "/proj/pub/x", nullptr, -1, 200, "hello (anonymous)"},
      {"anonymous read elsewhere is asked to log in", "/proj/trunk", nullptr, -1, 401, "refused"},
      {"a user reads", "/proj/trunk", "bob:bobs", -1, 200, "hello bob"},
      {"a user who may only read cannot upload", "/proj/trunk", "bob:bobs", 1 << 20, 403,
       "refused"},
      {"anonymous upload", "/proj/trunk", nullptr, 1 << 20, 401, "refused"},
      {"wrong password upload", "/proj/trunk", "alice:wrong", 1 << 20, 401, "refused"},
      {"unknown user", "/proj/trunk", "mallory:right", -1, 401, "refused"},
      {"the right password uploads", "/proj/trunk", "alice:right", 1 << 20, 200, "hello alice"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    now_ = now_.load() + 1h;  // each case starts unthrottled
    server.body_bytes = 0;
    Reply r = fetch({url(port, c.path), c.userpwd, c.post_bytes});
    ASSERT_EQ(r.result, CURLE_OK) << curl_easy_strerror(r.result);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 401) {
      EXPECT_NE(r.headers.find("WWW-Authenticate: Basic realm=\"ostrel test\""), std::string::npos)
          << r.headers;
    }
    if (c.post_bytes > 0) {
      long expected = c.status == 200 ? c.post_bytes : 0;
      EXPECT_EQ(server.body_bytes, expected);
      EXPECT_EQ(r.uploaded, expected);
    }
  }
  std::lock_guard<std::mutex> lock(log_mutex_);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0].rfind("failed login for user 'alice' from 127.0.0.1 (1 in a row;", 0), 0u)
      << log_[0];
  EXPECT_EQ(log_[1].find("right"), std::string::npos);
  EXPECT_NE(log_[1].find("'mallory'"), std::string::npos);
}

TEST_F(GatekeeperTest, ABurstOfWrongPasswordsGetsSlowerWithoutSlowingOthers) {
  GateServer server(gate_.get());
  ASSERT_TRUE(server.running());
  // A second loopback address stands for another client.
  Reply probe = fetch({url(server.port(), "/proj/pub"), nullptr, -1, "127.0.0.2"});
  if (probe.result != CURLE_OK) GTEST_SKIP() << "cannot send from 127.0.0.2";

  const long expected_retry_after[] = {1, 2, 4, 8, 8};
  for (long retry_after : expected_retry_after) {
    SCOPED_TRACE(retry_after);
    Reply wrong = fetch({url(server.port(), "/proj/trunk"), "alice:guess"});
    EXPECT_EQ(wrong.status, 401);
    // Straight away again: refused unchecked, told how long to wait.
    Reply again = fetch({url(server.port(), "/proj/trunk"), "alice:right"});
    EXPECT_EQ(again.status, 429);
    EXPECT_NE(again.headers.find("Retry-After: " + std::to_string(retry_after) + "\r\n"),
              std::string::npos)
        << again.headers;
    // Another client is neither refused nor slowed down.
    Reply other = fetch({url(server.port(), "/proj/trunk"), "alice:right", -1, "127.0.0.2"});
    EXPECT_EQ(other.status, 200);
    now_ = now_.load() + std::chrono::seconds(retry_after);
  }
  // Having waited, the right password works again.
  EXPECT_EQ(fetch({url(server.port(), "/proj/trunk"), "alice:right"}).status, 200);
}

// Runs openssl to make test certificates; false when it fails.
bool openssl(const std::string &args) {
  std::string command = "openssl " + args + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST_F(GatekeeperTest, TlsCredentialsAreCheckedAndServed) {
  const std::string d = dir_.path();
  ASSERT_TRUE(
      openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
              "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
              "-keyout " +
              d + "/key.pem -out " + d + "/cert.pem"));
  ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d +
                      "/other-key.pem"));
  std::ofstream(d + "/garbage.pem") << "-----BEGIN PRIVATE KEY-----\nnot a key\n";

  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {d + "/cert.pem", d + "/other-key.pem",
       "The TLS key in '" + d + "/other-key.pem' does not belong to the certificate in '" + d +
           "/cert.pem'"},
      {d + "/cert.pem", d + "/missing.pem", "Can't read the TLS key file '" + d + "/missing.pem'"},
      {d + "/cert.pem", d + "/garbage.pem", "Can't use the TLS key in '" + d + "/garbage.pem'"},
      {d + "/garbage.pem", d + "/key.pem",
       "Can't use the TLS certificate in '" + d + "/garbage.pem'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    TlsCredentials tls;
    ostrel_error *err = load_tls_credentials(c.cert.c_str(), c.key.c_str(), &tls);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(ostrel_test::chain_text(err).find(c.error), std::string::npos)
        << ostrel_test::chain_text(err);
    ostrel_error_clear(err);
  }

  TlsCredentials tls;
  ASSERT_EQ(load_tls_credentials((d + "/cert.pem").c_str(), (d + "/key.pem").c_str(), &tls),
            nullptr);
  GateServer server(gate_.get(), &tls);
  ASSERT_TRUE(server.running());
  std::string https = "https://localhost:" + std::to_string(server.port()) + "/proj/trunk";
  Reply ok = fetch({https, "bob:bobs", -1, nullptr, (d + "/cert.pem").c_str()});
  EXPECT_EQ(ok.result, CURLE_OK) << curl_easy_strerror(ok.result);
  EXPECT_EQ(ok.body, "hello bob");
  // Without the certificate as an authority the client refuses the server.
  Reply unknown = fetch({https, "bob:bobs"});
  EXPECT_EQ(unknown.result, CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
}  // namespace ostrel_server
