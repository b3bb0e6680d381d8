/*
 * Runs the service in process on loopback and calls it through stock grpc++, so the bytes and
 * statuses are checked by an independent gRPC implementation. Each test builds its own Running,
 * which shares no port or server with the others. The tests cover normal answers, error statuses
 * and behaviour after shutdown.
 */
#include "cmd/pii-service/server.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>

#include "gen/pii/v1/pii.grpc.pb.h"

namespace ostrane::piiservice {
namespace {

namespace v1 = ::pii::v1;
namespace log = platform::log;
using namespace std::chrono_literals;

// The service on a free loopback port, and a stock grpc++ client of it.
struct Running {
  // Declared before the server, which keeps a reference to it: members are destroyed in reverse
  // order, so the stub and channel go first, then the server, then this.
  Pseudonymizer p{"test-key"};
  platform::grpc::Server server{platform::grpc::ServerOptions{2, 4 << 20}};
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v1::PiiService::Stub> stub;

  Running() {
    Register(server, p, log::Logger::Discard());
    auto port = server.Listen("127.0.0.1:0");
    EXPECT_TRUE(port.ok());
    server.Start();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(*port),
                                  grpc::InsecureChannelCredentials());
    stub = v1::PiiService::NewStub(channel);
  }
  // Bounds a call so that a server that hangs fails the test instead of blocking it.
  static void Deadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  }
};

TEST(ServiceTest, StockClientCallsDetectAndHealth) {
  Running r;
  v1::PiiRequest req;
  req.set_text("Bonjour, je suis Marie Dupont, écrivez à marie.dupont@exemple.fr");
  req.set_tenant_id("t-1");
  req.mutable_options()->set_enable_ner(true);
  req.mutable_options()->set_confidence_threshold(0.85f);
  v1::PiiResponse resp;
  grpc::ClientContext ctx;
  Running::Deadline(ctx);
  grpc::Status st = r.stub->Detect(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // npos means the original value no longer appears in the text. The entity types are then looked
  // up without regard to their order.
  EXPECT_EQ(resp.anonymized_text().find("Marie Dupont"), std::string::npos);
  EXPECT_EQ(resp.anonymized_text().find("marie.dupont@exemple.fr"), std::string::npos);
  std::vector<std::string> types;
  for (const auto& e : resp.entities()) {
    types.push_back(e.entity_type());
  }
  EXPECT_NE(std::find(types.begin(), types.end(), "PERSON"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "EMAIL"), types.end());

  v1::HealthResponse health;
  // A second context is needed because a ClientContext cannot be reused for another call.
  grpc::ClientContext hctx;
  Running::Deadline(hctx);
  st = r.stub->Health(&hctx, v1::HealthRequest(), &health);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(health.status(), "SERVING");
  EXPECT_TRUE(health.ner_model_loaded());
}

// Errors reach a stock client as gRPC statuses.
TEST(ServiceTest, ErrorsAreStatuses) {
  Running r;
  // The generic stub sends raw bytes to any method path, which the generated stub cannot do: it
  // knows only declared methods and sends well-formed messages.
  grpc::GenericStub generic(r.channel);
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    grpc::StatusCode want;
  } cases[] = {
      {"unknown method", "/pii.v1.PiiService/Redact", "", grpc::StatusCode::UNIMPLEMENTED},
      {"unknown service", "/other.v1.Thing/Detect", "", grpc::StatusCode::UNIMPLEMENTED},
      {"request that is not a PiiRequest", "/pii.v1.PiiService/Detect", "\xff\xff\xff",
       grpc::StatusCode::INTERNAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    Running::Deadline(ctx);
    // In the malformed case every byte has the varint continuation bit set, so the first field tag
    // never ends and parsing fails.
    grpc::Slice slice(c.body);
    grpc::ByteBuffer in(&slice, 1);
    grpc::ByteBuffer out;
    std::promise<grpc::Status> done;
    generic.UnaryCall(&ctx, c.method, grpc::StubOptions(), &in, &out,
                      [&done](grpc::Status s) { done.set_value(s); });
    // Blocks until the callback has run, which also keeps the context, buffers and promise alive
    // for as long as the call uses them.
    grpc::Status st = done.get_future().get();
    EXPECT_EQ(st.error_code(), c.want) << st.error_message();
  }
}

// A stopped service turns new calls away; calls already answered stand.
TEST(ServiceTest, GracefulStop) {
  Running r;
  v1::HealthResponse health;
  {
    grpc::ClientContext ctx;
    Running::Deadline(ctx);
    // Proves that the channel works before the stop, so the later failure can be put down to the
    // shutdown.
    ASSERT_TRUE(r.stub->Health(&ctx, v1::HealthRequest(), &health).ok());
  }
  r.server.Shutdown(2s);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 2s);
  grpc::Status st = r.stub->Health(&ctx, v1::HealthRequest(), &health);
  // A call that merely hung would end as DEADLINE_EXCEEDED, so this also checks that the refusal
  // comes before the 2-second deadline.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
}

}  // namespace
}  // namespace ostrane::piiservice
