// Checks records written by the C++ library with independent implementations,
// following only the documented byte layouts. Exits non-zero on any mismatch.
import { execFileSync } from 'node:child_process';
import { ed25519 } from '@noble/curves/ed25519.js';
import { p256 } from '@noble/curves/nist.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes, utf8ToBytes, concatBytes } from '@noble/hashes/utils.js';

const out = JSON.parse(execFileSync(process.argv[2]).toString());
let failures = 0;
const check = (ok, what) => {
  if (!ok) {
    console.error(`FAIL: ${what}`);
    failures++;
  } else {
    console.log(`ok: ${what}`);
  }
};

// Canonical bytes: label text, then each field as a 4-byte big-endian length and its bytes.
class Canon {
  constructor(label) { this.parts = [utf8ToBytes(label)]; }
  bytes(b) {
    const len = new Uint8Array(4);
    new DataView(len.buffer).setUint32(0, b.length, false);
    this.parts.push(len, b);
    return this;
  }
  text(s) { return this.bytes(utf8ToBytes(s)); }
  hex(h) { return this.bytes(hexToBytes(h)); }
  u64(n) {
    const b = new Uint8Array(8);
    new DataView(b.buffer).setBigUint64(0, BigInt(n), false);
    return this.bytes(b);
  }
  counters(list) {
    this.u64(list.length);
    for (const [k, v] of list) this.text(k).u64(v);
    return this;
  }
  done() { return concatBytes(...this.parts); }
}
const edVerify = (sigHex, msg, pubHex) => ed25519.verify(hexToBytes(sigHex), msg, hexToBytes(pubHex), { zip215: false });

// Device certificate and revocation.
{
  const d = out.device;
  const cert = new Canon('telvar-vault/v1/device').text(d.deviceId).text(d.accountId).text(d.alg)
    .hex(d.publicKey).text(d.label).text(d.platform).u64(d.createdAt).done();
  check(edVerify(d.cert, cert, out.owner.signPub), 'device certificate verifies');
  const sorted = [...d.lastCounters].sort((a, b) => Buffer.compare(Buffer.from(a[0]), Buffer.from(b[0])));
  check(JSON.stringify(sorted) === JSON.stringify(d.lastCounters), 'revocation counters are sorted by vault id');
  const revoke = new Canon('telvar-vault/v1/device-revoke').text(d.deviceId).u64(d.revokedAt).counters(d.lastCounters).done();
  check(edVerify(d.revokeSig, revoke, out.owner.signPub), 'device revocation verifies');
}

// Membership signature.
{
  const m = out.membership;
  const c = new Canon('telvar-vault/v1/membership').u64(m.v).text(m.vault).u64(m.version).u64(m.epoch)
    .text(m.owner).u64(m.requireVerified ? 1 : 0).u64(m.members.length);
  for (const p of m.members)
    c.text(p.account).text(p.role).hex(p.signPub).hex(p.kemPub).text(p.name).counters(p.frozen);
  c.u64(m.removed.length);
  for (const p of m.removed) c.text(p.account).hex(p.signPub).u64(p.lastEpoch).text(p.name).counters(p.lastCounters);
  check(edVerify(m.sig, c.done(), out.owner.signPub), 'membership signature verifies');
  const own = m.members.find((p) => p.account === m.owner);
  const digest = bytesToHex(sha256(new Canon('telvar-vault/v1/identity').hex(own.signPub).hex(own.kemPub).done()));
  check(out.fingerprint === digest.slice(0, 16).match(/.{4}/g).join(' '), 'fingerprint');
}

if (failures) {
  console.error(`${failures} check(s) failed`);
  process.exit(1);
}
