// A js-libp2p peer driven by a JSON config file (argv[2]) for the gossip interoperability
// tests and the benchmark. It prints one JSON object per line on stdout:
//   {"ready":{"id":..,"addrs":[..]}}      once listening
//   {"topicPeers":[..]}                   whenever the subscribers of the topic change
//   {"published":n,"t":ms}                after each publish, t taken as it began
//   {"received":text,"from":id,"t":ms}    for each message received on the topic
//   {"discovered":id}                     for each peer that mDNS reports
// Config: {"topic":..,"dial":[multiaddr..],"messages":[text..],"rawMessages":bool,
//          "waitPeers":n,"waitMesh":bool,"intervalMs":n,"lingerMs":n,"mdns":bool,"listen":multiaddr,
//          "dialOnDiscovery":bool (default true)}
import { readFileSync } from 'node:fs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { mdns } from '@libp2p/mdns'
import { multiaddr } from '@multiformats/multiaddr'

const cfg = JSON.parse(readFileSync(process.argv[2], 'utf8'))
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const now = () => Number(process.hrtime.bigint() / 1000n) / 1000

const services = {
  identify: identify(),
  pubsub: gossipsub({ allowPublishToZeroTopicPeers: false })
}
const peerDiscovery = cfg.mdns ? [mdns({ serviceTag: 'velorand-cot-mdns.local', interval: 1000 })] : []
const node = await createLibp2p({
  addresses: { listen: [cfg.listen ?? '/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  connectionEncryption: [noise()],  // the same for js-libp2p 1.x (tests/p2p/v1 runs this file too)
  streamMuxers: [yamux()],
  peerDiscovery,
  services
})
const pubsub = node.services.pubsub
pubsub.subscribe(cfg.topic)
pubsub.addEventListener('message', (evt) => {
  if (evt.detail.topic !== cfg.topic) return
  out({ received: new TextDecoder().decode(evt.detail.data), from: evt.detail.from?.toString(), t: now() })
})
node.addEventListener('peer:discovery', (evt) => {
  out({ discovered: evt.detail.id.toString() })
  if (cfg.dialOnDiscovery === false) return
  node.dial(evt.detail.id).catch((e) => out({ dialError: String(e) }))
})
out({ ready: { id: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) } })

let last = ''
setInterval(() => {
  const peers = pubsub.getSubscribers(cfg.topic).map((p) => p.toString()).sort()
  const key = peers.join(',')
  if (key !== last) {
    last = key
    out({ topicPeers: peers })
  }
}, 50)

for (const a of cfg.dial ?? []) {
  try {
    await node.dial(multiaddr(a))
  } catch (e) {
    out({ dialError: String(e) })
  }
}

const messages = cfg.messages ?? []
if (messages.length > 0) {
  // A subscriber is known as soon as its own stream arrives, but messages only go out once our
  // stream to it is open too; being in the mesh implies both.
  const ready = () => (cfg.waitMesh === false ? pubsub.getSubscribers(cfg.topic) : pubsub.getMeshPeers(cfg.topic)).length
  while (ready() < (cfg.waitPeers ?? 1)) await new Promise((r) => setTimeout(r, 20))
  const enc = new TextEncoder()
  for (let i = 0; i < messages.length; i++) {
    try {
      const t = now()
      await pubsub.publish(cfg.topic, enc.encode(messages[i]))
      out({ published: i, t })
    } catch (e) {
      out({ publishError: String(e), i })
    }
    if (cfg.intervalMs) await new Promise((r) => setTimeout(r, cfg.intervalMs))
  }
}
if (cfg.lingerMs !== undefined) {
  await new Promise((r) => setTimeout(r, cfg.lingerMs))
  await node.stop()
  process.exit(0)
}
