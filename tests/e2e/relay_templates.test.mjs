// The two relay deployment templates the page saves: their parameters,
// resources and outputs, and their start-up script under shellcheck and run
// as root in a private mount namespace with stub curl, aws, systemctl,
// logger and sleep. Nothing reaches AWS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { load } from './lib/instance.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const templates = join(here, '..', '..', 'ui', 'src', 'templates');
const YAML = await load('yaml');

// CloudFormation's short tags as their long forms.
const fn = (tag, name) => [
  { tag, resolve: (v) => ({ [name]: v }) },
  { tag, collection: 'seq', resolve: (v) => ({ [name]: v.toJSON() }) },
];
const customTags = [
  ...fn('!Ref', 'Ref'), ...fn('!Sub', 'Fn::Sub'), ...fn('!If', 'Fn::If'), ...fn('!Not', 'Fn::Not'),
  ...fn('!Equals', 'Fn::Equals'), ...fn('!And', 'Fn::And'), ...fn('!Condition', 'Condition'),
  ...fn('!Select', 'Fn::Select'), ...fn('!GetAZs', 'Fn::GetAZs'), ...fn('!GetAtt', 'Fn::GetAtt'), ...fn('!Base64', 'Fn::Base64'),
];
const parse = (file) => YAML.parse(readFileSync(join(templates, file), 'utf8'), { customTags });

const KINDS = [
  { file: 'ostrel-relay-cloudformation.yaml', community: false },
  { file: 'ostrel-community-relay-cloudformation.yaml', community: true },
];
const RESOURCES = [
  'RelayVPC', 'InternetGateway', 'VPCGatewayAttachment', 'PublicSubnet', 'PublicRouteTable', 'PublicRoute',
  'SubnetRouteTableAssociation', 'RelaySecurityGroup', 'RelayAddressParameter', 'RelayInstanceRole',
  'RelayInstanceProfile', 'RelayEIP', 'EIPAssociation', 'RelayInstance',
];

for (const { file, community } of KINDS) {
  test(`${file}: sections, parameters, resources and outputs`, () => {
    const t = parse(file);
    assert.deepEqual(Object.keys(t), ['AWSTemplateFormatVersion', 'Description', 'Metadata', 'Parameters', 'Conditions', 'Resources', 'Outputs']);
    assert.equal(t.AWSTemplateFormatVersion, '2010-09-09');
    const params = Object.keys(t.Parameters);
    const expected = ['InstanceType', 'KeyPairName', 'SSHLocation', 'RelayPort', 'MaxReservations', 'MaxCircuits', 'RelayIdentityKeyParameter', 'RelayPeerID', 'RelayBinaryUrl', 'RelayBinarySha256'];
    assert.deepEqual(params, community ? [...expected, 'CommunityName'] : expected);
    const groups = t.Metadata['AWS::CloudFormation::Interface'].ParameterGroups.map((g) => g.Label.default);
    assert.deepEqual(groups, community ? ['Instance Configuration', 'Relay Configuration', 'Community Configuration'] : ['Instance Configuration', 'Relay Configuration']);
    assert.deepEqual(t.Parameters.RelayPort, { ...t.Parameters.RelayPort, Type: 'Number', Default: 4001, MinValue: 1024, MaxValue: 65535 });
    assert.deepEqual(t.Parameters.InstanceType.AllowedValues, ['t2.micro', 't3.micro', 't2.small', 't3.small']);
    // No key material can be given to the stack: only the name of a secure parameter.
    assert.ok(!params.includes('RelayIdentityKey'));
    for (const [name, good, bad] of [
      ['RelayBinarySha256', 'a'.repeat(64), 'A'.repeat(64)],
      ['RelayPeerID', `12D3KooW${'A'.repeat(44)}`, `12D3KooW${'0'.repeat(44)}`],
      ['SSHLocation', '203.0.113.7/32', '0.0.0.0/0 ; x'],
      ['RelayBinaryUrl', 'https://example.org/r', 'http://example.org/r'],
      ...(community ? [['CommunityName', 'Ostrel Community', 'a"b'], ['CommunityName', 'My Town (North)', '%n']] : []),
    ]) {
      const re = new RegExp(t.Parameters[name].AllowedPattern);
      assert.ok(re.test(good) && !re.test(bad), `${name} pattern`);
    }
    assert.deepEqual(Object.keys(t.Resources), RESOURCES);
    const ingress = t.Resources.RelaySecurityGroup.Properties.SecurityGroupIngress;
    assert.deepEqual(ingress.slice(0, 2).map((r) => r.IpProtocol), ['tcp', 'udp']);
    assert.deepEqual(ingress[2]['Fn::If'][0], 'HasSSH');
    assert.deepEqual(ingress[2]['Fn::If'][1].CidrIp, { Ref: 'SSHLocation' });
    assert.deepEqual(t.Conditions.HasKeyPair, { 'Fn::Not': [{ 'Fn::Equals': [{ Ref: 'KeyPairName' }, ''] }] });
    const outputs = ['RelayAddress', 'Step1WaitTwoMinutes', 'Step2CopyRelayAddress', ...(community ? ['CommunityNameOutput'] : []), 'RelayPublicIP', 'RelayPeerID', 'EstimatedMonthlyCost'];
    assert.deepEqual(Object.keys(t.Outputs), outputs);
    assert.deepEqual(t.Outputs.RelayAddress.Value, { 'Fn::Sub': '/ip4/${RelayEIP}/tcp/${RelayPort}/p2p/${RelayPeerID}' });
    const disk = t.Resources.RelayInstance.Properties.BlockDeviceMappings[0].Ebs;
    assert.deepEqual(disk, { VolumeSize: 8, VolumeType: 'gp3', Encrypted: true });
  });
}

// The start-up script with the stack's values put in.
function script(file, values) {
  const body = parse(file).Resources.RelayInstance.Properties.UserData['Fn::Base64']['Fn::Sub'];
  return body.replace(/\$\{([A-Za-z0-9:]+)\}/g, (_, name) => {
    assert.ok(name in values, `no value for ${name}`);
    return String(values[name]);
  });
}

// Stub programs: curl serves the relay file and the metadata answers, aws
// hands out the key and records the address written back.
function stubs(dir, { binary, metadataIp, echoIp, keyB64 }) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'relay.bin'), binary);
  const files = {
    curl: `#!/bin/bash
out=""; url=""
while [ $# -gt 0 ]; do
  case "$1" in -o) out="$2"; shift 2;; -X|-H|--proto|--proto-redir) shift 2;; -*) shift;; *) url="$1"; shift;; esac
done
case "$url" in
  */latest/api/token) printf 'token-123';;
  */meta-data/public-ipv4) printf '%s' "$STUB_METADATA_IP";;
  https://checkip.*) printf '%s\\n' "$STUB_ECHO_IP";;
  https://relay.example/*) cp "$STUB_DIR/relay.bin" "$out";;
  *) exit 22;;
esac
`,
    aws: `#!/bin/bash
echo "$*" >> "$STUB_DIR/aws.calls"
case "$2" in get-parameter) printf '%s\\n' "$STUB_KEY";; put-parameter) ;; *) exit 1;; esac
`,
    systemctl: `#!/bin/bash\necho "$*" >> "$STUB_DIR/systemctl.calls"\n`,
    logger: `#!/bin/bash\ncat > /dev/null\n`,
    sleep: `#!/bin/bash\nexit 0\n`,
  };
  for (const [name, text] of Object.entries(files)) {
    writeFileSync(join(dir, name), text);
    chmodSync(join(dir, name), 0o755);
  }
  return { STUB_DIR: dir, STUB_METADATA_IP: metadataIp, STUB_ECHO_IP: echoIp, STUB_KEY: keyB64 };
}

// Runs the script as root in a private mount namespace whose system folders
// are empty tmpfs mounts; answers the exit status and what it left there.
function runIsolated(text, env) {
  const work = mkdtempSync(join(tmpdir(), 'ostrel-template-'));
  const run = join(work, 'setup.sh');
  writeFileSync(run, text);
  const view = join(work, 'view');
  const wrapper = `set -e
for d in /usr/local/bin /root /etc/systemd/system /var/lib /var/log; do mount -t tmpfs tmpfs "$d"; done
mkdir -p /etc/systemd/system
set +e
bash "$1"
status=$?
# The log is written by a tee the script leaves behind; wait until it let go.
# The PATH's sleep is the stub: the system's one paces the checks.
for _ in $(seq 200); do fuser -s /var/log/user-data.log || break; command -p sleep 0.05; done
mkdir -p "$2"
cp -a /usr/local/bin "$2/bin"; cp -a /root "$2/root"; cp -a /etc/systemd/system "$2/units"; cp -a /var/lib "$2/lib"; cp -a /var/log "$2/log"
exit $status`;
  const r = spawnSync('unshare', ['-m', '--propagation', 'private', 'bash', '-c', wrapper, 'wrap', run, view], {
    env: { ...process.env, ...env, PATH: `${env.STUB_DIR}:${process.env.PATH}` },
    encoding: 'utf8',
  });
  return { status: r.status, output: r.stdout + r.stderr, view, cleanup: () => rmSync(work, { recursive: true, force: true }) };
}

const canIsolate = process.getuid?.() === 0 && spawnSync('unshare', ['-m', 'true']).status === 0;
const hasShellcheck = spawnSync('shellcheck', ['--version']).status === 0;

// Identity keys in the stored form (protobuf key type 1, secret then public
// half) with their peer ids; the third joins one key's secret half to the
// other's public half.
const { keys } = await load('@libp2p/crypto');
const { peerIdFromPrivateKey } = await load('@libp2p/peer-id');
const [relayKey, otherKey] = await Promise.all([keys.generateKeyPair('Ed25519'), keys.generateKeyPair('Ed25519')]);
const stored = (k) => Buffer.from(keys.privateKeyToProtobuf(k));
const keyBytes = stored(relayKey);
const peerId = peerIdFromPrivateKey(relayKey).toString();
const otherPeerId = peerIdFromPrivateKey(otherKey).toString();
const mixedKey = Buffer.concat([keyBytes.subarray(0, 36), stored(otherKey).subarray(36)]);
const binary = Buffer.from('#!/bin/sh\necho relay\n');
const values = (community, sha, relayPeerId = peerId) => ({
  RelayPort: 4001, MaxReservations: 128, MaxCircuits: 16, RelayIdentityKeyParameter: '/ostrel/test/id-key',
  RelayPeerID: relayPeerId, RelayBinaryUrl: 'https://relay.example/ostrel-relay', RelayBinarySha256: sha,
  'AWS::Region': 'eu-west-1', 'AWS::StackName': 'ostrel-relay', ...(community ? { CommunityName: 'My Town (North)' } : {}),
});
const goodSha = createHash('sha256').update(binary).digest('hex');

for (const { file, community } of KINDS) {
  test(`${file}: the start-up script passes shellcheck`, { skip: !hasShellcheck && 'shellcheck is not installed' }, () => {
    const dir = mkdtempSync(join(tmpdir(), 'ostrel-shellcheck-'));
    const path = join(dir, 'setup.sh');
    writeFileSync(path, script(file, values(community, goodSha)));
    try {
      execFileSync('shellcheck', ['-s', 'bash', path], { encoding: 'utf8' });
    } catch (e) {
      assert.fail(e.stdout);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test(`${file}: the start-up script installs only what it verified`, { skip: !canIsolate && 'needs root and mount namespaces' }, async (t) => {
    const cases = [
      { name: 'good', sha: goodSha, metadataIp: '203.0.113.9', status: 0 },
      { name: 'metadata refused, echo service used', sha: goodSha, metadataIp: '<?xml version="1.0"?><Error/>', echoIp: '198.51.100.4', status: 0 },
      { name: 'wrong digest', sha: 'f'.repeat(64), metadataIp: '203.0.113.9', status: 1 },
      { name: 'not an IPv4 address', sha: goodSha, metadataIp: '', echoIp: '203.0.113.9; rm -rf /', status: 1 },
      { name: 'peer id of another key', sha: goodSha, metadataIp: '203.0.113.9', peerId: otherPeerId, status: 1, error: /^ERROR: RelayPeerID \S+ is not the peer id of the identity key/m },
      { name: 'public half of another key', sha: goodSha, metadataIp: '203.0.113.9', key: mixedKey, peerId: otherPeerId, status: 1, error: /^ERROR: the identity key's public half does not belong to its secret half$/m },
    ];
    for (const c of cases) {
      await t.test(c.name, () => {
        const stubDir = mkdtempSync(join(tmpdir(), 'ostrel-stubs-'));
        const keyB64 = (c.key ?? keyBytes).toString('base64');
        const env = stubs(stubDir, { binary, metadataIp: c.metadataIp, echoIp: c.echoIp ?? '', keyB64 });
        const r = runIsolated(script(file, values(community, c.sha, c.peerId)), env);
        try {
          assert.equal(r.status, c.status, r.output);
          const log = readFileSync(join(r.view, 'log', 'user-data.log'), 'utf8');
          assert.ok(!log.includes(keyB64) && !r.output.includes(keyB64), 'the key stays out of the log');
          const unit = join(r.view, 'units', 'libp2p-relay.service');
          if (c.status !== 0) {
            assert.equal(existsSync(unit), false, 'no service is written');
            assert.equal(existsSync(join(stubDir, 'systemctl.calls')), false);
            if (c.error) {
              assert.match(log, c.error);
              assert.equal(existsSync(join(r.view, 'root', '.config', 'ostrel-relay', 'id.key')), false, 'the refused key is removed');
            }
            if (c.name === 'wrong digest') {
              for (const line of [/^ERROR: SHA256 mismatch!$/m, /^ {2}Expected: f{64}$/m, /^ {2}Got: {6}[0-9a-f]{64}$/m]) assert.match(log, line);
              assert.equal(existsSync(join(r.view, 'bin', 'ostrel-relay')), false, 'nothing installed');
            }
            return;
          }
          const ip = c.echoIp || c.metadataIp;
          const key = join(r.view, 'root', '.config', 'ostrel-relay', 'id.key');
          assert.equal(statSync(key).mode & 0o777, 0o600);
          assert.deepEqual(readFileSync(key), keyBytes);
          const exec = readFileSync(unit, 'utf8').match(/^ExecStart=(.*)$/m)[1];
          // Split as the service manager does: double quotes group words.
          const words = [...exec.matchAll(/"([^"]*)"|(\S+)/g)].map((m) => m[1] ?? m[2]);
          const expected = ['/usr/local/bin/ostrel-relay', '--port', '4001', '--announce-ip', ip, '--max-reservations', '128', '--max-circuits-per-peer', '16'];
          assert.deepEqual(words, community ? [...expected, '--community', '--community-name', 'My Town (North)', '--data-dir', '/var/lib/ostrel-relay/data'] : expected);
          if (community) assert.ok(existsSync(join(r.view, 'lib', 'ostrel-relay', 'data')));
          const address = `/ip4/${ip}/tcp/4001/p2p/${peerId}`;
          assert.match(readFileSync(join(stubDir, 'aws.calls'), 'utf8'), new RegExp(`put-parameter .*--name /ostrel/ostrel-relay/relay-address --type String --value ${address} --overwrite`));
          // Trace lines of the commands stand between the printed lines.
          assert.match(log, new RegExp(`^YOUR RELAY ADDRESS \\(copy this to Ostrel\\):\\n(\\+ .*\\n)?${address}$`, 'm'));
          assert.deepEqual(readFileSync(join(stubDir, 'systemctl.calls'), 'utf8').trim().split('\n'), [
            'daemon-reload', 'enable libp2p-relay', 'start libp2p-relay', 'status libp2p-relay --no-pager',
          ]);
        } finally {
          r.cleanup();
          rmSync(stubDir, { recursive: true, force: true });
        }
      });
    }
  });
}
