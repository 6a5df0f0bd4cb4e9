#!/usr/bin/env node
// A WHEP server for tests: every POST to /<stream>/whep gets its own peer connection that
// sends one synthetic 320x240 video track (a moving pattern at 15 frames a second).
// Control on the same port:
//   GET  /state                          {"dials":n,"active":n,"paths":[...],"offer":last offer's SDP}
//   POST /ctl {"cmd":"mode","mode":M}    M: "normal", "404" (answers 404 "stream missing\n"),
//                                        "silent" (answers 201 but never sends media),
//                                        "huge" (answers 201 with 1 MiB of SDP)
//   POST /ctl {"cmd":"codec","codec":C}  answers with codec C only (e.g. "VP9", "AV1"): the
//                                        offer's other formats are removed before it is applied;
//                                        "" answers with the first format both sides have
//   POST /ctl {"cmd":"kill"}             closes every peer connection (upstream dies mid-stream)
//   POST /ctl {"cmd":"pause"}            stops the media of every peer connection, which stays up
//                                        (its RTCP goes on)
// Usage: node whep_server.js --portfile FILE
'use strict';

const fs = require('fs');
const http = require('http');
const {RTCPeerConnection, nonstandard} = require('@roamhq/wrtc');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const W = 320, H = 240;
const source = new nonstandard.RTCVideoSource();
const frame = {width: W, height: H, data: new Uint8ClampedArray(W * H * 1.5)};
let tick = 0;
setInterval(() => {
  tick++;
  const y = frame.data;
  for (let r = 0; r < H; r++) y.fill((r + tick * 4) & 0xff, r * W, (r + 1) * W);
  y.fill(128, W * H);
  source.onFrame(frame);
}, 66);

let mode = 'normal';
let codec = '';
let lastOffer = '';
let dials = 0;
const pcs = new Set();
const paths = [];

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString()));
  });
}

// The offer with only the video formats named name (and their retransmission formats).
function onlyCodec(sdp, name) {
  const lines = sdp.split('\r\n');
  const keep = new Set();
  for (const l of lines) {
    const m = /^a=rtpmap:(\d+) ([^/]+)\//.exec(l);
    if (m && m[2].toUpperCase() === name.toUpperCase()) keep.add(m[1]);
  }
  if (keep.size === 0) throw new Error(`offer has no ${name}`);
  for (const l of lines) {
    const m = /^a=fmtp:(\d+) apt=(\d+)/.exec(l);
    if (m && keep.has(m[2])) keep.add(m[1]);
  }
  const out = [];
  for (const l of lines) {
    const pt = /^a=(?:rtpmap|fmtp|rtcp-fb):(\d+)/.exec(l);
    if (pt && !keep.has(pt[1])) continue;
    if (l.startsWith('m=video ')) {
      const f = l.split(' ');
      out.push([...f.slice(0, 3), ...f.slice(3).filter((p) => keep.has(p))].join(' '));
      continue;
    }
    out.push(l);
  }
  return out.join('\r\n');
}

async function answer(offerSdp) {
  const pc = new RTCPeerConnection({iceServers: []});
  pcs.add(pc);
  pc.onconnectionstatechange = () => {
    if (['failed', 'closed'].includes(pc.connectionState)) pcs.delete(pc);
  };
  await pc.setRemoteDescription({type: 'offer', sdp: codec ? onlyCodec(offerSdp, codec) : offerSdp});
  // The offer's video m-line gets a transceiver of its own when the offer is applied; one
  // added beforehand is never matched to it, and the answer would then say "inactive".
  if (mode !== 'silent') {
    const t = pc.getTransceivers().find((x) => x.receiver.track && x.receiver.track.kind === 'video');
    if (!t) throw new Error('offer has no video');
    t.direction = 'sendonly';
    await t.sender.replaceTrack(source.createTrack());
  }
  await pc.setLocalDescription(await pc.createAnswer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => {
      const t = setTimeout(resolve, 5000);
      pc.onicegatheringstatechange = () => {
        if (pc.iceGatheringState === 'complete') {
          clearTimeout(t);
          resolve();
        }
      };
    });
  }
  return pc.localDescription.sdp;
}

const server = http.createServer(async (req, res) => {
  const body = await readBody(req);
  if (req.method === 'GET' && req.url === '/state') {
    res.writeHead(200, {'Content-Type': 'application/json'});
    return res.end(JSON.stringify({dials, active: pcs.size, paths, offer: lastOffer}));
  }
  if (req.method === 'POST' && req.url === '/ctl') {
    const cmd = JSON.parse(body || '{}');
    if (cmd.cmd === 'mode') mode = cmd.mode;
    if (cmd.cmd === 'codec') codec = cmd.codec;
    if (cmd.cmd === 'pause') {
      for (const pc of pcs) for (const s of pc.getSenders()) await s.replaceTrack(null);
    }
    if (cmd.cmd === 'kill') {
      for (const pc of pcs) pc.close();
      pcs.clear();
    }
    res.writeHead(200, {'Content-Type': 'application/json'});
    return res.end('{}');
  }
  const m = /^\/(.+)\/whep$/.exec(req.url);
  if (req.method !== 'POST' || !m) {
    res.writeHead(404);
    return res.end('not found\n');
  }
  dials++;
  paths.push(decodeURIComponent(m[1]));
  lastOffer = body;
  if (mode === '404') {
    res.writeHead(404, {'Content-Type': 'text/plain'});
    return res.end('stream missing\n');
  }
  if (mode === 'huge') {
    res.writeHead(201, {'Content-Type': 'application/sdp'});
    return res.end('v=0\r\n' + 'a=x-padding:'.padEnd(1 << 20, 'x') + '\r\n');
  }
  try {
    const sdp = await answer(body);
    res.writeHead(201, {'Content-Type': 'application/sdp', Location: `/${m[1]}/whep/session`});
    res.end(sdp);
  } catch (e) {
    res.writeHead(400);
    res.end(String(e.message || e));
  }
});

server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(args.portfile, JSON.stringify({port: server.address().port}));
});
