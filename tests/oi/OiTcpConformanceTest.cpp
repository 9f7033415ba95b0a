// The conformance suite against the TCP binding: every test reaches the model through a
// simulator server in this process on a free loopback port.
#include "OiConformance.h"
#include "oi/OiTcpFactory.h"
#include "oi/sim/SimServer.h"

namespace {

class TcpTarget final : public oitest::OiTarget {
public:
    explicit TcpTarget(std::shared_ptr<oi::sim::ControllerModel> model)
        : m_server(std::move(model), oi::sim::SimServer::Options{}) {
        std::string error;
        if (!m_server.start(&error)) {
            ADD_FAILURE() << "simulator server: " << error;
        }
    }
    // Through the production factory, as the server creates its instances.
    std::unique_ptr<oi::ICalvoraOpenInterface4> create() override {
        std::unique_ptr<oi::ICalvoraOpenInterface4> out;
        EXPECT_EQ(m_factory.createInstance(out), S_OK);
        return out;
    }
    std::string address() override { return "127.0.0.1"; }
    std::uint16_t port() override { return m_server.port(); }

private:
    oi::OiTcpFactory m_factory;
    oi::sim::SimServer m_server;
};

std::unique_ptr<oitest::OiTarget> makeTcpTarget(std::shared_ptr<oi::sim::ControllerModel> model) {
    return std::make_unique<TcpTarget>(std::move(model));
}

} // namespace

namespace oitest {
INSTANTIATE_TEST_SUITE_P(Tcp, OiConformance, ::testing::Values(OiBinding{"Tcp", &makeTcpTarget}),
                         oiBindingName);
} // namespace oitest
