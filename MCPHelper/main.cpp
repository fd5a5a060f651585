// murmory-mcp: the MCP server that AI apps start. It relays their JSON-RPC lines to the running
// application, opens the application when the user allows it, and answers with setup instructions
// while the application cannot be reached.
#include "MCPHelper/ApplicationLink.h"
#include "MCPHelper/Diagnostics.h"
#include "MCPHelper/RelayConfiguration.h"
#include "MCPHelper/Session.h"

#include <signal.h>

#include <cstdlib>
#include <exception>
#include <string>

int main() {
  using namespace murmory::relay;
  // A write to a pipe or socket whose reader has gone then fails with EPIPE instead of ending the relay.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  try {
    const RelayConfiguration& configuration = RelayConfiguration::standard;
    Session session(retryIntervalFromEnvironment(configuration), configuration);
    int fd = connectToMurmory();
    if (fd < 0 && !launchForbiddenByEnvironment()) {
      if (aiAppsTurnedOn()) {
        diagnose("Murmory isn't listening; opening it");
        launchMurmory();
        fd = waitForMurmory(configuration.launchWaitSeconds, configuration.launchWaitStepSeconds);
      } else {
        diagnose("AI Apps is off in Murmory; not opening it");
      }
    }
    session.run(fd);
  } catch (const std::exception& error) {
    // The AI app treats any other exit status as a crash; the relay has nothing more to offer it.
    diagnose(std::string("stopping: ") + error.what());
  }
  return EXIT_SUCCESS;
}
