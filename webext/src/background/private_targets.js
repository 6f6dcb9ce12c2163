// Which addresses a page rendered for the HTTP service may not reach: the
// host's own and its local networks. Pure functions, so every spelling of an
// address can be tested against the address itself.

// IPv4 as the URL standard reads a host: one to four parts, each decimal,
// octal (leading 0) or hexadecimal (0x), the last filling the remaining
// bytes; one trailing dot allowed. Returns the 32-bit value, or null.
export function parseIPv4(text) {
  if (typeof text !== "string" || text === "") return null;
  const parts = text.split(".");
  if (parts[parts.length - 1] === "" && parts.length > 1) parts.pop();
  if (parts.length > 4 || parts.length === 0) return null;
  const numbers = [];
  for (const part of parts) {
    let digits = part;
    let radix = 10;
    if (/^0[xX]/.test(digits)) {
      digits = digits.slice(2);
      radix = 16;
    } else if (digits.length > 1 && digits[0] === "0") {
      digits = digits.slice(1);
      radix = 8;
    }
    const pattern = radix === 16 ? /^[0-9a-fA-F]*$/ : radix === 8 ? /^[0-7]*$/ : /^[0-9]+$/;
    if (!pattern.test(digits)) return null;
    // "0x" alone is zero; BigInt keeps huge parts exact so they fail below.
    const value = digits === "" ? 0n : BigInt((radix === 16 ? "0x" : radix === 8 ? "0o" : "") + digits);
    numbers.push(value);
  }
  const last = numbers.pop();
  for (const n of numbers) if (n > 255n) return null;
  if (last >= 256n ** BigInt(5 - parts.length)) return null;
  let value = last;
  numbers.forEach((n, i) => {
    value += n * 256n ** BigInt(3 - i);
  });
  return Number(value);
}

function bytesOfIPv4(value) {
  return [(value >>> 24) & 255, (value >>> 16) & 255, (value >>> 8) & 255, value & 255];
}

// IPv6 text (without brackets or zone): eight groups, "::" once, an IPv4
// tail in dots. Returns 16 bytes, or null.
export function parseIPv6(text) {
  if (typeof text !== "string" || !text.includes(":")) return null;
  let head = text;
  let tail = [];
  const lastColon = text.lastIndexOf(":");
  const after = text.slice(lastColon + 1);
  if (after.includes(".")) {
    if (!/^\d{1,3}(\.\d{1,3}){3}$/.test(after)) return null;
    const octets = after.split(".").map(Number);
    if (octets.some((o) => o > 255)) return null;
    if (after.split(".").some((o) => o.length > 1 && o[0] === "0")) return null;
    tail = [(octets[0] << 8) | octets[1], (octets[2] << 8) | octets[3]];
    head = text.slice(0, lastColon + 1);
    if (head.endsWith("::")) {
      // "::1.2.3.4" keeps its double colon
    } else if (head.endsWith(":")) {
      head = head.slice(0, -1);
    }
  }
  const halves = head.split("::");
  if (halves.length > 2) return null;
  const groupsOf = (s) => (s === "" ? [] : s.split(":"));
  const left = groupsOf(halves[0]);
  const right = halves.length === 2 ? groupsOf(halves[1]) : [];
  for (const g of [...left, ...right]) if (!/^[0-9a-fA-F]{1,4}$/.test(g)) return null;
  const given = left.length + right.length + tail.length;
  let groups;
  if (halves.length === 2) {
    if (given > 7) return null;
    groups = [...left, ...Array(8 - given).fill("0"), ...right].map((g) => parseInt(g, 16));
  } else {
    if (given !== 8) return null;
    groups = left.map((g) => parseInt(g, 16));
  }
  groups = groups.concat(tail);
  const bytes = [];
  for (const g of groups) bytes.push(g >> 8, g & 255);
  return bytes;
}

// A host as it stands in an address ("127.1", "[::1]", "0x7f000001"), or a
// bare address. Returns { version, bytes } with IPv4-mapped IPv6 made IPv4,
// or null for a name.
export function parseAddress(host) {
  if (typeof host !== "string") return null;
  let text = host;
  if (text.startsWith("[") && text.endsWith("]")) {
    text = text.slice(1, -1);
    if (!text.includes(":")) return null;
  }
  if (text.includes(":")) {
    const zone = text.indexOf("%");
    if (zone !== -1) text = text.slice(0, zone);
    const bytes = parseIPv6(text);
    if (!bytes) return null;
    if (bytes.slice(0, 10).every((b) => b === 0) && bytes[10] === 255 && bytes[11] === 255) {
      return { version: 4, bytes: bytes.slice(12) };
    }
    return { version: 6, bytes };
  }
  const value = parseIPv4(text);
  return value === null ? null : { version: 4, bytes: bytesOfIPv4(value) };
}

function inNet(bytes, net, prefix) {
  const full = Math.floor(prefix / 8);
  for (let i = 0; i < full; i++) if (bytes[i] !== net[i]) return false;
  const part = prefix % 8;
  if (part === 0) return true;
  const mask = (0xff << (8 - part)) & 0xff;
  return (bytes[full] & mask) === (net[full] & mask);
}

const IPV4_CLASSES = [
  ["unspecified", [0, 0, 0, 0], 8],
  ["private", [10, 0, 0, 0], 8],
  ["carrier-grade NAT", [100, 64, 0, 0], 10],
  ["loopback", [127, 0, 0, 0], 8],
  ["link-local", [169, 254, 0, 0], 16],
  ["private", [172, 16, 0, 0], 12],
  ["private", [192, 168, 0, 0], 16],
  ["multicast", [224, 0, 0, 0], 4],
  ["broadcast", [255, 255, 255, 255], 32],
];
const zeros = (n) => Array(n).fill(0);
const IPV6_CLASSES = [
  ["unspecified", zeros(16), 128],
  ["loopback", [...zeros(15), 1], 128],
  ["unique-local", [0xfc, ...zeros(15)], 7],
  ["link-local", [0xfe, 0x80, ...zeros(14)], 10],
  ["private", [0xfe, 0xc0, ...zeros(14)], 10], // the old site-local range
  ["multicast", [0xff, ...zeros(15)], 8],
];
// IPv6 forms that carry an IPv4 address in their last four bytes and reach
// it: NAT64's well-known prefix, and the old IPv4-compatible form.
const IPV4_CARRIERS = [
  [[0, 0x64, 0xff, 0x9b, ...zeros(12)], 96],
  [zeros(16), 96],
];

// The kind of local address `host` is ("loopback", "private", "link-local",
// "unique-local", "carrier-grade NAT", "multicast", "broadcast",
// "unspecified"), or null for a public address or a name.
export function classifyAddress(host) {
  const address = typeof host === "object" && host !== null ? host : parseAddress(host);
  if (!address) return null;
  if (address.version === 6) {
    for (const [name, net, prefix] of IPV6_CLASSES) if (inNet(address.bytes, net, prefix)) return name;
    for (const [net, prefix] of IPV4_CARRIERS) {
      if (inNet(address.bytes, net, prefix)) return classifyAddress({ version: 4, bytes: address.bytes.slice(12) });
    }
    return null;
  }
  for (const [name, net, prefix] of IPV4_CLASSES) if (inNet(address.bytes, net, prefix)) return name;
  return null;
}

// "10.0.0.0/8", "::1/128" or a single address. Entries that are neither are
// returned in `bad`.
export function parseRanges(list) {
  const ranges = [];
  const bad = [];
  for (const entry of Array.isArray(list) ? list : []) {
    const text = String(entry).trim();
    const slash = text.indexOf("/");
    const addressText = slash === -1 ? text : text.slice(0, slash);
    // A range is written plainly: only dotted IPv4 or IPv6, no other spelling.
    const plain = addressText.includes(":") || /^\d{1,3}(\.\d{1,3}){3}$/.test(addressText);
    const address = plain ? parseAddress(addressText) : null;
    const prefixText = slash === -1 ? "" : text.slice(slash + 1);
    if (!address || (slash !== -1 && !/^\d{1,3}$/.test(prefixText))) {
      bad.push(entry);
      continue;
    }
    // A mapped range ("::ffff:10.0.0.0/104") counts as its IPv4 range.
    const mapped = address.version === 4 && addressText.includes(":");
    const bits = address.version === 4 ? 32 : 128;
    let prefix = slash === -1 ? bits : Number(prefixText) - (mapped ? 96 : 0);
    if (prefix < 0 || prefix > bits) {
      bad.push(entry);
      continue;
    }
    ranges.push({ version: address.version, bytes: address.bytes, prefix });
  }
  return { ranges, bad };
}

export function inRanges(host, ranges) {
  const address = typeof host === "object" && host !== null ? host : parseAddress(host);
  if (!address) return false;
  return ranges.some((r) => r.version === address.version && inNet(address.bytes, r.bytes, r.prefix));
}

// The reason an address may not be reached, or null when it may.
export function refusedAddress(host, ranges) {
  const address = parseAddress(host);
  if (!address) return null;
  const kind = classifyAddress(address);
  if (!kind || inRanges(address, ranges)) return null;
  return kind;
}

// Names that never leave the machine, whatever a resolver says.
export function isLocalhostName(name) {
  const n = String(name).toLowerCase().replace(/\.$/, "");
  return n === "localhost" || n.endsWith(".localhost");
}
