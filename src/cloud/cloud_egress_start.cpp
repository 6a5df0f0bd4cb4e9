/*
 * Keeps one signalling connection up at a time and builds a new one after each loss. The identity,
 * the gateway probe and the CoT bridge are made once and outlive the connections, while the
 * client, pull server, watcher and election loop belong to one pass of the loop. Two stop signals
 * steer it: the caller's token ends the function, and a source made for each connection ends that
 * pass alone. The caller's stop is forwarded to the second, so the blocking part of a pass waits
 * on one token.
 */
#include "cloud/cloud_egress_start.h"

#include <thread>

#include "base/gotext.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/threads.h"
#include "crypto/producer_identity.h"

namespace velorand {

void runCloudEgress(std::stop_token stop, const CloudEgressDeps& deps, const CloudEgressOptions& opts) {
  std::shared_ptr<const ProducerIdentity> identity;
  {
    auto id = loadOrCreateProducerIdentity(opts.producerKeyPath.empty() ? defaultProducerKeyPath()
                                                                         : opts.producerKeyPath,
                                           *opts.env);
    if (!id) {
      logf("[CloudEgress] WARNING: no producer identity ({}) — advertisements go UNSIGNED and enforcing viewers will "
           "drop them",
           id.error().text);
    } else {
      logf("[CloudEgress] producer identity {} (signing advertisements)", id->origin.substr(0, 8));
      identity = std::make_shared<const ProducerIdentity>(std::move(*id));
    }
  }

  GatewayProbeConfig probeCfg = opts.probe;
  probeCfg.env = opts.env;
  // Captures its config by value, so the copies handed to the CoT bridge and to each election loop
  // depend on no local.
  auto probe = [probeCfg] { return gatewayProbeReal(probeCfg); };

  std::unique_ptr<RunningCotMeshBridge> cot;
  if (deps.cotBridge) {
    CotMeshBridgeOptions cotOpts = opts.cot;
    cotOpts.env = opts.env;
    auto r = startCotMeshBridge(stop, probe, std::move(cotOpts));
    // A bridge that fails to start leaves cot null, and the egress carries on without it.
    if (!r) logf("[CotBridge] not started: {}", r.error().text);
    else cot = std::move(*r);
  }

  CloudWSOptions wsOpts = opts.ws;
  wsOpts.env = opts.env;
  while (!stop.stop_requested()) {
    auto client = std::make_shared<CloudWSPublisher>(deps.wsURL, deps.network, deps.password, wsOpts);
    if (cot) {
      // The raw bridge pointer holds because cot is declared before the loop and outlives each
      // pass.
      client->setOnCot([bridge = &cot->bridge()](const std::string& text, const boost::json::object* prov) {
        if (bridge->onCloud(text, prov) != cotverdict::kDown) return;
        if (auto h = parseCotHeaderGo(text); h.ok) logf("[CotBridge] backbone -> mesh {} {}", h.type, h.uid);
      });
    }
    if (identity) client->setProducerIdentity(identity);

    if (auto r = client->connect(opts.joinLimit); !r) {
      logf("[CloudEgress] signaling connect failed: {} (retry in {})", r.error().text,
           formatDuration(opts.joinRetryWait));
      // Dropped before the wait, so a failed attempt is not held through joinRetryWait.
      client.reset();
      if (!sleepFor(stop, opts.joinRetryWait)) return;
      continue;
    }
    logf("[CloudEgress] connected as {} to network {} (video egress {}, CoT bridge {})", client->selfID(),
         quote(deps.network), deps.videoEgress, cot != nullptr);

    if (cot) {
      // Weak, because the bridge outlives the connection and a strong capture would keep an old
      // client alive.
      std::weak_ptr<CloudWSPublisher> weak = client;
      cot->bridge().setCloud([weak](const std::string& text) -> Result<> {
        auto c = weak.lock();
        if (!c) return fail("not connected");
        return c->sendCotRelay(text);
      });
    }

    if (deps.videoEgress) {
      auto pull = std::make_shared<CloudPullServer>(deps.registry);
      bool media = opts.media && opts.media(client, pull, stop, deps.prepare);
      if (!media) client->setOnPull([pull](const PullRequest& req) { pull->serve(req); });
    }

    std::stop_source connStop;
    // Runs at once if stop has already fired. Declared after connStop, so it is destroyed before
    // the source it refers to.
    std::stop_callback forward(stop, [&connStop] { connStop.request_stop(); });
    auto watcher = Thread::start("egress-watch", [&connStop, client, interval = opts.watchInterval](std::stop_token) {
      // The thread's own token goes unused; connStop ends the watch, so a loss and a process stop
      // both wake the sleep.
      auto st = connStop.get_token();
      while (sleepFor(st, interval)) {
        if (client->disconnected()) {
          connStop.request_stop();
          return;
        }
      }
    });
    if (!watcher) {
      // Without the watcher a lost connection would go unnoticed: give it up and try again.
      logf("[CloudEgress] {}", watcher.error().text);
      connStop.request_stop();
    }

    if (deps.videoEgress) {
      CloudEgressBridge election(deps.registry, *client, probe, deps.network, deps.tuning, *opts.env->clock);
      election.run(connStop.get_token());
    } else {
      waitForStop(connStop.get_token());
    }

    // Must come before join(): a watcher on a live connection leaves its loop on this signal
    // alone.
    connStop.request_stop();
    if (watcher) watcher->join();
    // The bridge lets go of the callback before the client closes.
    if (cot) cot->bridge().setCloud(nullptr);
    (void)client->close();
    client.reset();

    if (stop.stop_requested()) return;
    logf("[CloudEgress] connection ended; reconnecting in {}", formatDuration(opts.reconnectWait));
    if (!sleepFor(stop, opts.reconnectWait)) return;
  }
}

}  // namespace velorand
