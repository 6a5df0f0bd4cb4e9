#!/usr/bin/env node
// Cloud viewers for the benchmarks: each joins the signalling service as a browser does (its
// own WebSocket, the network hash, payloads sealed with the key it derives itself), pulls one
// stream from the gateway, answers its offer and trickles candidates both ways, as the viewers
// of tests/webrtc do. What differs is what they measure and what they cost:
//   - every stage of a pull is timed from the moment the pull went out (offer in, answer out,
//     ICE connected, DTLS done, first RTP packet, first frame decoded);
//   - frames are counted from the receiver's statistics (framesReceived: frames the jitter
//     buffer assembled from RTP; framesDecoded beside it), not by handing every picture to
//     JavaScript: a 720p frame copied out 30 times a second per viewer would cost more than
//     the gateway under test. A video sink is held only until the first decoded frame, which
//     times it.
// The state of every viewer is written as JSON to --out every 500 ms.
// Usage: node cloud_viewers.js --ws URL --network NAME --password PASS --target ID --stream ID
//          --out FILE [--count N] [--prefix v] [--staggerMs MS] [--seconds S]
//   --seconds S  closes every viewer and exits after S seconds (default 120): the run is bounded.
'use strict';

const fs = require('fs');
const path = require('path');
const modules = path.join(__dirname, '..', 'tests', 'webrtc', 'node_modules');
const WebSocket = require(path.join(modules, 'ws'));
const {RTCPeerConnection, nonstandard} = require(path.join(modules, '@roamhq', 'wrtc'));

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const count = Number(args.count || 1);
const staggerMs = Number(args.staggerMs || 0);
const seconds = Number(args.seconds || 120);

const {networkHash, seal, open} = require(path.join(__dirname, '..', 'tests', 'webrtc', 'sealed_payload')).viewerCrypto(
  args.network, args.password);

const viewers = [];

function startViewer(name) {
  // Stage times are milliseconds after the pull went out.
  const v = {name, state: 'new', t: {}, framesReceived: 0, framesDecoded: 0, packetsReceived: 0, width: 0, height: 0,
             statsAt: 0};
  let pulledAt = 0;
  const mark = (stage) => { if (pulledAt && v.t[stage] === undefined) v.t[stage] = performance.now() - pulledAt; };
  const ws = new WebSocket(args.ws, {origin: 'http://localhost/'});
  const pc = new RTCPeerConnection({iceServers: []});
  v.pc = pc;
  let remoteSet = false;
  const early = [];
  const send = (payload) => {
    if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({action: 'signal', target: args.target, data: seal(payload)}));
  };
  pc.onconnectionstatechange = () => {
    v.state = pc.connectionState;
    if (pc.connectionState === 'connected') mark('dtlsConnected');
  };
  pc.oniceconnectionstatechange = () => {
    if (pc.iceConnectionState === 'connected' || pc.iceConnectionState === 'completed') mark('iceConnected');
  };
  pc.onicecandidate = (e) => {
    if (!e.candidate) return;
    send({candidate: {candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex}});
  };
  pc.ontrack = (e) => {
    mark('track');
    const sink = new nonstandard.RTCVideoSink(e.track);
    sink.onframe = ({frame}) => {
      mark('firstFrame');
      v.width = frame.width;
      v.height = frame.height;
      sink.stop();
    };
    v.sink = sink;
  };
  ws.on('message', async (raw) => {
    let msg;
    try { msg = JSON.parse(raw.toString()); } catch (e) { return; }
    if (msg.type === 'networkJoined') {
      v.id = msg.selfConnectionId;
      pulledAt = performance.now();
      send({type: 'pullStream', streamId: args.stream, originatingPeerId: v.id});
      return;
    }
    if (msg.type !== 'signal') return;
    let p;
    try { p = open(msg.data); } catch (e) { return; }
    if (p.sdp && p.sdp.type === 'offer') {
      mark('offer');
      await pc.setRemoteDescription({type: 'offer', sdp: p.sdp.sdp});
      remoteSet = true;
      for (const c of early.splice(0)) await pc.addIceCandidate(c).catch(() => {});
      await pc.setLocalDescription(await pc.createAnswer());
      send({sdp: {type: 'answer', sdp: pc.localDescription.sdp}});
      mark('answer');
      return;
    }
    if (p.candidate) {
      mark('firstCandidate');
      if (remoteSet) await pc.addIceCandidate(p.candidate).catch(() => {});
      else early.push(p.candidate);
    }
  });
  ws.on('open', () => ws.send(JSON.stringify({action: 'joinNetwork', hasLocalMesh: false, network: networkHash, vpnQuota: 1})));
  ws.on('error', () => {});
  v.mark = mark;
  v.close = () => {
    if (v.sink) v.sink.stop();
    pc.close();
    ws.close();
  };
  viewers.push(v);
}

// Viewers still waiting for their first packet are looked at every tick, the rest every fifth.
let tick = 0;
async function sample() {
  const all = tick++ % 5 === 0;
  await Promise.all(viewers.map(async (v) => {
    if (v.pc.connectionState === 'closed' || (!all && v.t.firstRtp !== undefined)) return;
    let stats;
    try { stats = await v.pc.getStats(); } catch (e) { return; }
    stats.forEach((s) => {
      if (s.type !== 'inbound-rtp' || (s.kind || s.mediaType) !== 'video') return;
      v.packetsReceived = s.packetsReceived || 0;
      v.framesReceived = s.framesReceived || 0;
      v.framesDecoded = s.framesDecoded || 0;
      if (s.frameWidth) v.width = s.frameWidth;
      if (s.frameHeight) v.height = s.frameHeight;
      if (v.packetsReceived > 0) v.mark('firstRtp');
    });
    v.statsAt = Date.now();
  }));
}

function report() {
  const out = {viewers: viewers.map(({pc, sink, close, mark, ...rest}) => rest)};
  fs.writeFileSync(args.out + '.tmp', JSON.stringify(out));
  fs.renameSync(args.out + '.tmp', args.out);
}

let busy = false;
setInterval(async () => {
  if (busy) return;
  busy = true;
  try {
    await sample();
    if (tick % 5 === 1) report();
  } finally { busy = false; }
}, 100);

(async () => {
  for (let i = 0; i < count; i++) {
    startViewer(`${args.prefix || 'v'}${i}`);
    if (staggerMs) await new Promise((r) => setTimeout(r, staggerMs));
  }
})();
setTimeout(() => {
  for (const v of viewers) v.close();
  process.exit(0);
}, seconds * 1000);
process.on('SIGTERM', () => {
  for (const v of viewers) v.close();
  process.exit(0);
});
