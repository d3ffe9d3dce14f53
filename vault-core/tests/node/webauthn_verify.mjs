// A registration and an assertion checked with @simplewebauthn/server, and an
// assertion over changed client data refused.
import { createHash } from 'node:crypto';
import { verifyRegistrationResponse, verifyAuthenticationResponse } from '@simplewebauthn/server';

const b64url = (buf) => Buffer.from(buf).toString('base64url');

// `produce(clientDataHash)` makes a passkey for `rpID` and signs the hash; it
// answers the lines: credential id, user handle, attestation object,
// authenticator data and signature (base64url). Throws on any failed check.
export async function verifyPasskey(rpID, produce) {
  const origin = `https://${rpID}`;
  const regChallenge = b64url(createHash('sha256').update('registration challenge').digest());
  const authChallenge = b64url(createHash('sha256').update('authentication challenge').digest());
  const regClientData = JSON.stringify({ type: 'webauthn.create', challenge: regChallenge, origin, crossOrigin: false });
  const authClientData = JSON.stringify({ type: 'webauthn.get', challenge: authChallenge, origin, crossOrigin: false });
  const clientDataHash = b64url(createHash('sha256').update(authClientData).digest());

  const [credentialId, userHandle, attestationObject, authenticatorData, signature] =
    produce(clientDataHash).toString().trim().split('\n');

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

  const assertion = (clientData) => verifyAuthenticationResponse({
    response: {
      id: credentialId, rawId: credentialId, type: 'public-key', clientExtensionResults: {},
      response: { clientDataJSON: b64url(clientData), authenticatorData, signature, userHandle },
    },
    expectedChallenge: authChallenge, expectedOrigin: origin, expectedRPID: rpID,
    credential: { id: info.credential.id, publicKey: info.credential.publicKey, counter: 0 },
    requireUserVerification: true,
  });
  const auth = await assertion(authClientData);
  if (!auth.verified) throw new Error('assertion not verified');

  // A signature over other client data must fail.
  const forged = await assertion(authClientData.replace('crossOrigin":false', 'crossOrigin":true '))
    .catch(() => ({ verified: false }));
  if (forged.verified) throw new Error('a changed client data passed');
}
