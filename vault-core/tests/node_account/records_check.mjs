// Checks records written by the C++ library with independent implementations,
// following only the documented byte layouts. Exits non-zero on any mismatch.
import { execFileSync } from 'node:child_process';
import { ed25519 } from '@noble/curves/ed25519.js';
import { p256 } from '@noble/curves/nist.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { XWing } from '@noble/post-quantum/hybrid.js';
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

// XChaCha20-Poly1305 sealed value: nonce (24) ‖ ciphertext ‖ tag (16); null when it does not open.
const open = (key, sealed, ad) => {
  try {
    return xchacha20poly1305(key, sealed.subarray(0, 24), ad).decrypt(sealed.subarray(24));
  } catch {
    return null;
  }
};

// Revision envelope: body, revision id, device signature, item key, padded payload.
{
  const e = out.envelope;
  const wik = hexToBytes(e.wik), ct = hexToBytes(e.ct);
  const body = new Canon('telvar-vault/v1/rev').u64(e.v).text(e.vault).text(e.item).text(e.device)
    .u64(e.counter).u64(e.epoch).bytes(wik).bytes(ct).done();
  check(bytesToHex(sha256(body)) === e.rev, 'revision id is the SHA-256 of the body');
  check(p256.verify(hexToBytes(e.sig), body, hexToBytes(out.device.publicKey), { prehash: true, lowS: false, format: 'der' }),
    'device signature over the body verifies');
  check(wik.length === 72, 'wrapped item key is 72 bytes');
  const itemKey = open(hexToBytes(e.vaultKey), wik, new Canon('telvar-vault/v1/item-key').text(e.vault).text(e.item).u64(e.epoch).done());
  check(itemKey !== null && itemKey.length === 32, 'item key unwraps with the vault key');
  const padded = itemKey && open(itemKey, ct,
    new Canon('telvar-vault/v1/rev-ct').text(e.vault).text(e.item).text(e.device).u64(e.counter).u64(e.epoch).done());
  check(padded !== null, 'payload opens with the item key');
  if (padded) {
    const n = new DataView(padded.buffer, padded.byteOffset).getUint32(0, false);
    const sizes = [256, 512, 1024, 2048, 4096];
    const want = n + 4 <= 4096 ? sizes.find((s) => s >= n + 4) : Math.ceil((n + 4) / 4096) * 4096;
    check(padded.length === want && padded.subarray(4 + n).every((b) => b === 0), 'payload padding');
    const text = new TextDecoder().decode(padded.subarray(4, 4 + n));
    check(text === e.payload, 'payload JSON');
    const p = JSON.parse(text);
    check(p.v === 1 && p.stamp.d === e.device, 'payload version and stamp device');
  }
}

// Vault-key grant: signature, X-Wing decapsulation, wrap key and sealed vault key.
{
  const g = out.grant;
  const wrapped = hexToBytes(g.wrapped);
  check(wrapped.length === 1192, 'wrapped vault key is 1,192 bytes');
  const signed = new Canon('telvar-vault/v1/vault-key-sig').text(g.vault).u64(g.epoch).text(g.account).text(g.by)
    .bytes(wrapped).done();
  check(edVerify(g.sig, signed, out.owner.signPub), 'grant signature verifies');
  const seed = hexToBytes(g.memberKemSeed);
  check(bytesToHex(XWing.getPublicKey(seed)) === g.memberKemPub, 'X-Wing public key of the seed');
  const ct = wrapped.subarray(0, 1120);
  const shared = XWing.decapsulate(ct, seed);
  const info = new Canon('telvar-vault/v1/vault-key').text(g.vault).u64(g.epoch).text(g.account).done();
  const wrapKey = hkdf(sha256, shared, ct, info, 32);
  const key = open(wrapKey, wrapped.subarray(1120),
    new Canon('telvar-vault/v1/vault-key-ad').text(g.vault).u64(g.epoch).text(g.account).done());
  check(key !== null && bytesToHex(key) === out.envelope.vaultKey, 'grant opens to the vault key');
}

if (failures) {
  console.error(`${failures} check(s) failed`);
  process.exit(1);
}
