import assert from "node:assert/strict";
import { test } from "node:test";
import {
  classifyAddress,
  parseAddress,
  parseRanges,
  refusedAddress,
} from "../../src/background/private_targets.js";

test("each kind of local address is told, and public ones are not", () => {
  const cases = [
    ["0.0.0.0", "unspecified"],
    ["0.1.2.3", "unspecified"],
    ["10.0.0.1", "private"],
    ["100.64.0.1", "carrier-grade NAT"],
    ["100.127.255.255", "carrier-grade NAT"],
    ["100.128.0.0", null],
    ["127.0.0.1", "loopback"],
    ["127.255.1.2", "loopback"],
    ["169.254.169.254", "link-local"],
    ["172.15.255.255", null],
    ["172.16.0.1", "private"],
    ["172.31.255.255", "private"],
    ["172.32.0.0", null],
    ["192.168.1.1", "private"],
    ["224.0.0.1", "multicast"],
    ["239.255.255.250", "multicast"],
    ["255.255.255.255", "broadcast"],
    ["8.8.8.8", null],
    ["93.184.216.34", null],
    ["::", "unspecified"],
    ["::1", "loopback"],
    ["[::1]", "loopback"],
    ["fc00::1", "unique-local"],
    ["fd00:ec2::254", "unique-local"],
    ["fe80::1", "link-local"],
    ["febf::1", "link-local"],
    ["fec0::1", "private"],
    ["ff02::1", "multicast"],
    ["::ffff:127.0.0.1", "loopback"],
    ["::ffff:7f00:1", "loopback"],
    ["::ffff:8.8.8.8", null],
    ["64:ff9b::10.0.0.1", "private"],
    ["64:ff9b::8.8.8.8", null],
    ["::127.0.0.1", "loopback"],
    ["2606:4700::1111", null],
    ["2001:db8::1", null],
    ["example.com", null],
    ["", null],
  ];
  for (const [host, kind] of cases) assert.equal(classifyAddress(host), kind, host);
});

test("addresses in the browser's other spellings are read as the browser reads them", () => {
  const cases = [
    ["2130706433", "127.0.0.1"],
    ["0x7f000001", "127.0.0.1"],
    ["0X7F.1", "127.0.0.1"],
    ["127.1", "127.0.0.1"],
    ["127.0.1", "127.0.0.1"],
    ["0177.0.0.1", "127.0.0.1"],
    ["017700000001", "127.0.0.1"],
    ["127.0.0.1.", "127.0.0.1"],
    ["0", "0.0.0.0"],
    ["0x", "0.0.0.0"],
    ["[0:0:0:0:0:ffff:127.0.0.1]", "127.0.0.1"],
    ["[::FFFF:7F00:0001]", "127.0.0.1"],
  ];
  for (const [spelling, canonical] of cases) {
    assert.deepEqual(parseAddress(spelling), parseAddress(canonical), spelling);
    // The URL standard, which Firefox follows, means the same address by it.
    assert.deepEqual(parseAddress(new URL(`http://${spelling}/`).hostname), parseAddress(canonical), spelling);
  }
  for (const bad of ["256.0.0.1", "1.2.3.4.5", "0x1g", "08.0.0.1", "4294967296", "1..2", "[1:2]", "[::1::]", "[1.2.3.4]"]) {
    assert.equal(parseAddress(bad), null, bad);
  }
});

test("allowed ranges are read from addresses and CIDR networks of both families", () => {
  const { ranges, bad } = parseRanges(["10.0.0.0/8", "127.0.0.1/32", "::1/128", "192.168.1.7", "fd00::/8",
    "::ffff:172.16.0.0/112", "nonsense", "10.0.0.0/33", "::/129", "127.1/32", "10.0.0.0/x"]);
  assert.deepEqual(bad, ["nonsense", "10.0.0.0/33", "::/129", "127.1/32", "10.0.0.0/x"]);
  const cases = [
    ["10.200.3.4", null],
    ["127.0.0.1", null],
    ["127.0.0.2", "loopback"],
    ["[::1]", null],
    ["192.168.1.7", null],
    ["192.168.1.8", "private"],
    ["fd12::1", null],
    ["fc00::1", "unique-local"],
    ["172.16.9.9", null],
    ["172.17.0.1", "private"],
    ["::ffff:10.1.1.1", null],
    ["169.254.169.254", "link-local"],
    ["8.8.8.8", null],
  ];
  for (const [host, reason] of cases) assert.equal(refusedAddress(host, ranges), reason, host);
});

// A small deterministic generator, so a failure can be replayed.
function generator(seed) {
  let s = seed >>> 0;
  return (n) => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s % n;
  };
}

const SPECIAL_FIRST_OCTETS = [0, 10, 100, 127, 169, 172, 192, 224, 239, 255, 8, 93];

function randomIPv4(rand) {
  const first = rand(3) === 0 ? rand(256) : SPECIAL_FIRST_OCTETS[rand(SPECIAL_FIRST_OCTETS.length)];
  const second = first === 100 ? 64 + rand(80) - 8 : first === 172 ? 14 + rand(20) : first === 169 ? 254 : rand(256);
  return [first, second & 255, rand(256), rand(256)];
}

// One way of writing a part of an IPv4 address as a URL host may.
function spellNumber(n, rand) {
  switch (rand(4)) {
    case 0: return String(n);
    case 1: return (rand(2) ? "0x" : "0X") + n.toString(16)[rand(2) ? "toUpperCase" : "toLowerCase"]();
    case 2: return "0" + n.toString(8);
    default: return "0x" + "0".repeat(rand(3)) + n.toString(16);
  }
}

function spellIPv4(octets, rand) {
  const [a, b, c, d] = octets;
  const value = ((a << 24) >>> 0) + (b << 16) + (c << 8) + d;
  let parts;
  switch (rand(4)) {
    case 0: parts = [a, b, c, d]; break;
    case 1: parts = [a, b, (c << 8) + d]; break;
    case 2: parts = [a, (b << 16) + (c << 8) + d]; break;
    default: parts = [value];
  }
  return parts.map((p) => spellNumber(p, rand)).join(".") + (rand(5) === 0 ? "." : "");
}

function hex4(n, rand) {
  const text = n.toString(16).padStart(rand(2) ? 4 : 1, "0");
  return rand(2) ? text.toUpperCase() : text;
}

function spellMapped([a, b, c, d], rand) {
  const ffff = rand(2) ? "ffff" : "FFFF";
  const head = rand(2) ? "::" : "0:0:0:0:0:";
  const tail = rand(2) ? `${a}.${b}.${c}.${d}` : `${hex4((a << 8) + b, rand)}:${hex4((c << 8) + d, rand)}`;
  return `[${head}${ffff}:${tail}]`;
}

test("every spelling of an address is refused exactly when the address is", () => {
  const rand = generator(20261220);
  const allowed = parseRanges(["127.0.0.0/8", "192.168.7.0/24"]).ranges;
  for (let i = 0; i < 20000; i++) {
    const octets = randomIPv4(rand);
    const canonical = octets.join(".");
    const spelling = rand(4) === 0 ? spellMapped(octets, rand) : spellIPv4(octets, rand);
    // The URL standard, which Firefox follows, is the referee of what the
    // spelling means.
    assert.deepEqual(parseAddress(new URL(`http://${spelling}/`).hostname), parseAddress(canonical), spelling);
    assert.deepEqual(parseAddress(spelling), parseAddress(canonical), spelling);
    assert.equal(classifyAddress(spelling), classifyAddress(canonical), spelling);
    assert.equal(refusedAddress(spelling, allowed), refusedAddress(canonical, allowed), spelling);
  }
});

test("every spelling of an IPv6 address classifies as the address itself", () => {
  const rand = generator(7);
  const prefixes = [[0, 0], [0xfc00, 0], [0xfd12, 0x3456], [0xfe80, 0], [0xfec0, 0], [0xff02, 0], [0x2001, 0xdb8], [0x64, 0xff9b]];
  for (let i = 0; i < 5000; i++) {
    const groups = Array.from({ length: 8 }, () => (rand(3) === 0 ? rand(65536) : 0));
    [groups[0], groups[1]] = prefixes[rand(prefixes.length)];
    if (rand(6) === 0) groups.fill(0, 0, 7);
    const full = groups.map((g) => g.toString(16)).join(":");
    // Compress the longest run of zeros, or another run, or none.
    let spelling = groups.map((g) => hex4(g, rand)).join(":");
    const zeros = spelling.match(/(^|:)(0+:){2,}/);
    if (zeros && rand(2)) spelling = spelling.replace(/(^|:)(0+:)+/, "::").replace(/^:::/, "::");
    const bracketed = `[${spelling}]`;
    const browserHost = new URL(`http://${bracketed}/`).hostname;
    assert.deepEqual(parseAddress(bracketed), parseAddress(browserHost), bracketed);
    assert.deepEqual(parseAddress(spelling), parseAddress(full), spelling);
    assert.equal(classifyAddress(bracketed), classifyAddress(full), spelling);
  }
});
