#!/usr/bin/env node
// Cloud viewers for tests: each joins the signalling service as a browser would (its own
// WebSocket connection, the network hash, payloads sealed and opened with the key it derives
// itself), pulls a stream from the egress node, answers the node's offer, trickles
// candidates both ways and decodes the video it receives, counting frames.
// The state of every viewer is written as JSON to --out every 200 ms.
// Usage: node viewer.js --ws URL --network NAME --password PASS --target ID --stream ID
//          --out FILE [--count N] [--prefix v] [--relay URL --turnUser U --turnPass P]
//          [--cycles C --holdFrames F]   (join, decode F frames, close; C times, then exit)
'use strict';

const fs = require('fs');
const WebSocket = require('ws');
const {RTCPeerConnection, nonstandard} = require('@roamhq/wrtc');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const count = Number(args.count || 1);
const cycles = Number(args.cycles || 1);
const holdFrames = Number(args.holdFrames || 0);

const {networkHash, seal, open} = require('./sealed_payload').viewerCrypto(args.network, args.password);

const viewers = [];
let cyclesDone = 0;

function startViewer(name) {
  const v = {name, id: '', frames: 0, width: 0, height: 0, state: 'new', offers: 0, trackMaps: [],
             trackStreams: [], trackIds: [], candidatesIn: 0, candidatesOut: 0, firstFrameMs: 0, pullToFirstFrameMs: 0, order: [],
             closed: false};
  const started = Date.now();
  let pulledAt = 0;
  const ws = new WebSocket(args.ws, {origin: 'http://localhost/'});
  const pcConfig = {iceServers: []};
  if (args.relay) {
    pcConfig.iceServers = [{urls: args.relay, username: args.turnUser, credential: args.turnPass}];
    pcConfig.iceTransportPolicy = 'relay';
  }
  const pc = new RTCPeerConnection(pcConfig);
  let remoteSet = false;
  const early = [];
  const send = (payload) => {
    if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({action: 'signal', target: v.node, data: seal(payload)}));
  };
  v.node = args.target;
  pc.onconnectionstatechange = () => { v.state = pc.connectionState; };
  pc.onicecandidate = (e) => {
    if (!e.candidate) return;
    v.candidatesOut++;
    send({candidate: {candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex}});
  };
  pc.ontrack = (e) => {
    v.trackStreams.push(...e.streams.map((s) => s.id));
    v.trackIds.push(e.track.id);
    const sink = new nonstandard.RTCVideoSink(e.track);
    v.sink = sink;
    sink.onframe = ({frame}) => {
      if (v.frames === 0) {
        v.firstFrameMs = Date.now() - started;
        v.pullToFirstFrameMs = Date.now() - pulledAt;
      }
      v.frames++;
      v.width = frame.width;
      v.height = frame.height;
    };
  };
  ws.on('message', async (raw) => {
    let msg;
    try { msg = JSON.parse(raw.toString()); } catch (e) { return; }
    if (msg.type === 'networkJoined') {
      v.id = msg.selfConnectionId;
      pulledAt = Date.now();
      send({type: 'pullStream', streamId: args.stream, originatingPeerId: v.id});
      return;
    }
    if (msg.type !== 'signal') return;
    let p;
    try { p = open(msg.data); } catch (e) { return; }
    if (p.type === 'streamTrackMap') { v.trackMaps.push(p); v.order.push('map'); return; }
    if (p.sdp && p.sdp.type === 'offer') {
      v.offers++;
      v.order.push('offer');
      await pc.setRemoteDescription({type: 'offer', sdp: p.sdp.sdp});
      remoteSet = true;
      for (const c of early.splice(0)) await pc.addIceCandidate(c).catch(() => {});
      await pc.setLocalDescription(await pc.createAnswer());
      send({sdp: {type: 'answer', sdp: pc.localDescription.sdp}});
      return;
    }
    if (p.candidate) {
      v.candidatesIn++;
      if (v.order[v.order.length - 1] !== 'candidate') v.order.push('candidate');
      if (remoteSet) await pc.addIceCandidate(p.candidate).catch(() => {});
      else early.push(p.candidate);
    }
  });
  ws.on('open', () => ws.send(JSON.stringify({action: 'joinNetwork', hasLocalMesh: false, network: networkHash, vpnQuota: 1})));
  ws.on('error', () => {});
  v.close = () => {
    if (v.closed) return;
    v.closed = true;
    if (v.sink) v.sink.stop();
    pc.close();
    ws.close();
  };
  viewers.push(v);
  return v;
}

function report() {
  const out = {cyclesDone, viewers: viewers.map(({close, sink, ...rest}) => rest)};
  fs.writeFileSync(args.out + '.tmp', JSON.stringify(out));
  fs.renameSync(args.out + '.tmp', args.out);
}
setInterval(report, 200);

async function run() {
  for (let c = 0; c < cycles; c++) {
    const batch = [];
    for (let i = 0; i < count; i++) batch.push(startViewer(`${args.prefix || 'v'}${c}-${i}`));
    if (cycles === 1 && !holdFrames) return;
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline && batch.some((v) => v.frames < holdFrames)) await new Promise((r) => setTimeout(r, 100));
    for (const v of batch) v.close();
    cyclesDone++;
    await new Promise((r) => setTimeout(r, 300));
    // Only the newest batch is kept in the report; the last stays for the caller to read.
    if (c + 1 < cycles) viewers.splice(0, viewers.length);
  }
  report();
  // Ends at once: closed connections left to the garbage collector are where this WebRTC
  // binding is known to crash.
  process.exit(0);
}
run();
