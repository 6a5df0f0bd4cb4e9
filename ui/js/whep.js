// Plays a stream held by this node's media server over WHEP, through the node's /whep/ proxy:
// a receive-only peer connection, the offer posted as SDP, the answer applied.
import { ApiError, request } from './api.js';

function gatheringDone(pc, limitMs) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(finish, limitMs);
    function finish() {
      clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', check);
      resolve();
    }
    function check() {
      if (pc.iceGatheringState === 'complete') finish();
    }
    pc.addEventListener('icegatheringstatechange', check);
  });
}

export class WhepSession {
  constructor(streamId, videoEl, onState) {
    this.streamId = streamId;
    this.video = videoEl;
    this.onState = onState;
    this.pc = null;
  }

  async start() {
    if (typeof RTCPeerConnection === 'undefined') {
      throw new Error('This browser cannot play WebRTC streams.');
    }
    const pc = new RTCPeerConnection();
    this.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    const media = new MediaStream();
    pc.addEventListener('track', (ev) => {
      media.addTrack(ev.track);
      this.video.srcObject = media;
    });
    pc.addEventListener('connectionstatechange', () => this.onState(pc.connectionState));
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    await gatheringDone(pc, 2000);
    if (this.pc !== pc) return; // stopped meanwhile
    const path = `/whep/${this.streamId.split('/').map(encodeURIComponent).join('/')}`;
    // The node waits up to 10 s for a stream it is still pulling before it answers.
    let res;
    try {
      res = await request('POST', path, {
        body: pc.localDescription.sdp, contentType: 'application/sdp', expect: 'text', timeoutMs: 20000,
      });
    } catch (err) {
      if (err instanceof ApiError && err.status === 404) {
        throw new ApiError('POST', path, 404, `the media server has no playable stream ${this.streamId} (HTTP 404)`);
      }
      throw err;
    }
    if (this.pc !== pc) return;
    if (!res.data.startsWith('v=')) throw new ApiError('POST', path, res.status, 'the answer is not an SDP answer');
    await pc.setRemoteDescription({ type: 'answer', sdp: res.data });
  }

  stop() {
    if (this.pc) this.pc.close();
    this.pc = null;
    this.video.srcObject = null;
  }
}
