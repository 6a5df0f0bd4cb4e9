// What a cloud viewer does to the payloads it signals: the network hash it joins with, and
// payloads sealed and opened with the key it derives from the network's password, as a
// browser viewer does. Shared by the test viewers and the benchmark's.
'use strict';

const crypto = require('crypto');

function viewerCrypto(network, password) {
  const networkHash = crypto.createHmac('sha256', password).update(network).digest('hex');
  const key = crypto.pbkdf2Sync(Buffer.from(password), Buffer.from(networkHash), 210000, 32, 'sha256');
  const seal = (obj) => {
    const iv = crypto.randomBytes(12);
    const c = crypto.createCipheriv('aes-256-gcm', key, iv);
    const ct = Buffer.concat([c.update(Buffer.from(JSON.stringify(obj))), c.final(), c.getAuthTag()]);
    return {v: 1, alg: 'A256GCM', iv: iv.toString('base64'), ct: ct.toString('base64')};
  };
  const open = (env) => {
    const raw = Buffer.from(env.ct, 'base64');
    const d = crypto.createDecipheriv('aes-256-gcm', key, Buffer.from(env.iv, 'base64'));
    d.setAuthTag(raw.subarray(raw.length - 16));
    return JSON.parse(Buffer.concat([d.update(raw.subarray(0, raw.length - 16)), d.final()]).toString());
  };
  return {networkHash, seal, open};
}

module.exports = {viewerCrypto};
