// A real OpenID provider (npm oidc-provider) for the gateway's
// interoperability check. It serves discovery and the key set of a
// Keycloak-shaped issuer http://127.0.0.1:PORT/realms/NAME with freshly
// generated RSA and EC keys, mints one ID-token-shaped JWT per key, prints
// one JSON line {issuer, client_id, tokens:{RS256,ES256}} on stdout and
// serves until stdin closes or it is signalled.
import { generateKeyPairSync, randomUUID } from 'node:crypto';
import http from 'node:http';

import Provider from 'oidc-provider';
import { importJWK, SignJWT } from 'jose';

const REALM = process.env.IDP_REALM || 'ostrane';
const CLIENT_ID = process.env.IDP_CLIENT_ID || 'ostrane-gateway';

function signingKey(type, options, alg) {
  const { privateKey } = generateKeyPairSync(type, options);
  return { ...privateKey.export({ format: 'jwk' }), kid: `${alg.toLowerCase()}-${randomUUID()}`, use: 'sig' };
}

const keys = {
  RS256: signingKey('rsa', { modulusLength: 2048 }, 'RS256'),
  ES256: signingKey('ec', { namedCurve: 'P-256' }, 'ES256'),
};

const server = http.createServer();
await new Promise((resolve) => { server.listen(0, '127.0.0.1', resolve); });
const { port } = server.address();
const prefix = `/realms/${REALM}`;
const issuer = `http://127.0.0.1:${port}${prefix}`;

const provider = new Provider(issuer, {
  jwks: { keys: Object.values(keys) },
  clients: [{ client_id: CLIENT_ID, client_secret: randomUUID(), redirect_uris: ['http://127.0.0.1/callback'] }],
  enabledJWA: { idTokenSigningAlgValues: ['RS256', 'ES256'] },
  features: { devInteractions: { enabled: false } },
});
const callback = provider.callback();

// Mounted under the realm path the way Keycloak lays out its issuer; the
// original URL lets the provider compute its endpoint URLs.
server.on('request', (req, res) => {
  if (req.url !== prefix && !req.url.startsWith(`${prefix}/`)) {
    res.writeHead(404).end();
    return;
  }
  req.originalUrl = req.url;
  req.url = req.url.slice(prefix.length) || '/';
  callback(req, res);
});

const now = Math.floor(Date.now() / 1000);
const tokens = {};
for (const [alg, jwk] of Object.entries(keys)) {
  const key = await importJWK(jwk, alg);
  tokens[alg] = await new SignJWT({
    email: 'ada@example.org',
    tenant_id: 'tenant-interop',
    department: 'research',
    realm_access: { roles: ['auditor', 'user'] },
    azp: CLIENT_ID,
  })
    .setProtectedHeader({ alg, kid: jwk.kid, typ: 'JWT' })
    .setIssuer(issuer)
    .setAudience([CLIENT_ID, 'account'])
    .setSubject('interop-user')
    .setIssuedAt(now)
    .setNotBefore(now)
    .setExpirationTime(now + 300)
    .sign(key);
}

process.stdout.write(`${JSON.stringify({ issuer, client_id: CLIENT_ID, tokens })}\n`);

const stop = () => { server.close(); process.exit(0); };
process.stdin.on('end', stop);
process.stdin.on('close', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
