// A passkey registered and used through the app's passkey socket, for a site
// id beginning with "www.", passes the checks of
// @simplewebauthn/server.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { verifyRegistrationResponse, verifyAuthenticationResponse } from '@simplewebauthn/server';

const xcheck = process.argv[2];
const b64url = (buf) => Buffer.from(buf).toString('base64url');
const rpID = 'www.example.com';
const origin = `https://${rpID}`;
const regChallenge = b64url(createHash('sha256').update('registration challenge').digest());
const authChallenge = b64url(createHash('sha256').update('authentication challenge').digest());
const regClientData = JSON.stringify({ type: 'webauthn.create', challenge: regChallenge, origin, crossOrigin: false });
const authClientData = JSON.stringify({ type: 'webauthn.get', challenge: authChallenge, origin, crossOrigin: false });
const clientDataHash = b64url(createHash('sha256').update(authClientData).digest());

const [credentialId, userHandle, attestationObject, authenticatorData, signature] =
  execFileSync(xcheck, [rpID, clientDataHash]).toString().trim().split('\n');

const reg = await verifyRegistrationResponse({
  response: {
    id: credentialId, rawId: credentialId, type: 'public-key', clientExtensionResults: {},
    response: { clientDataJSON: b64url(regClientData), attestationObject },
  },
  expectedChallenge: regChallenge, expectedOrigin: origin, expectedRPID: rpID,
  requireUserVerification: true,
});
if (!reg.verified) throw new Error('registration not verified');
const info = reg.registrationInfo;
if (info.fmt !== 'none') throw new Error(`attestation format ${info.fmt}`);
if (info.credentialDeviceType !== 'multiDevice' || !info.credentialBackedUp) throw new Error('backup flags');
if (info.credential.id !== credentialId) throw new Error('credential id differs');

const auth = await verifyAuthenticationResponse({
  response: {
    id: credentialId, rawId: credentialId, type: 'public-key', clientExtensionResults: {},
    response: { clientDataJSON: b64url(authClientData), authenticatorData, signature, userHandle },
  },
  expectedChallenge: authChallenge, expectedOrigin: origin, expectedRPID: rpID,
  credential: { id: info.credential.id, publicKey: info.credential.publicKey, counter: 0 },
  requireUserVerification: true,
});
if (!auth.verified) throw new Error('assertion not verified');

// A signature over other client data must fail.
const forged = await verifyAuthenticationResponse({
  response: {
    id: credentialId, rawId: credentialId, type: 'public-key', clientExtensionResults: {},
    response: { clientDataJSON: b64url(authClientData.replace('crossOrigin":false', 'crossOrigin":true ')), authenticatorData, signature, userHandle },
  },
  expectedChallenge: authChallenge, expectedOrigin: origin, expectedRPID: rpID,
  credential: { id: info.credential.id, publicKey: info.credential.publicKey, counter: 0 },
  requireUserVerification: true,
}).catch(() => ({ verified: false }));
if (forged.verified) throw new Error('a changed client data passed');
console.log('registration and assertion verified');
