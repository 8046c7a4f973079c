// Makes a MediaRecorder WebM seekable.
//
// Chromium's recorder streams its file: the Segment and every Cluster have an unknown size and
// there is no Duration, Cues or SeekHead, so players show no length and cannot seek. This
// module reads the recording's EBML structure and writes a new file with the same frames:
//
//   EBML header (as recorded)
//   Segment (known size)
//     SeekHead   to Info, Tracks and Cues
//     Info       as recorded, with a Duration
//     Tracks     as recorded
//     (Tags, Chapters, Attachments as recorded)
//     Cues       one CuePoint for each Cluster that holds a keyframe of the video track
//     Clusters   with known sizes; their Timecode and blocks byte for byte
//
// Every element this module writes has an 8-byte size field and every number in SeekHead and
// Cues an 8-byte value, so all lengths are known before any position is, and the positions
// come in one pass. The recording is read through a window of WINDOW bytes that moves forward
// over the blob, and the output Blob is made of slices of the input blob (which browsers share
// rather than copy) and the few small headers written here, so a long recording is never held
// in memory as a whole.
//
// The Duration is the larger of the given durationMs and the last block's time plus one frame
// (the track's DefaultDuration, or else the usual gap between its frames), so the length is
// right even when durationMs is off or missing.
//
// What comes back unchanged (the very blob given): anything that is not an EBML file with
// DocType webm or matroska, a file without Info, Tracks or a single complete block, a file
// whose structure is broken (an invalid ID or size, an element running past its parent, an
// unknown size where none is allowed), and two recordings joined into one blob. A recording cut short (an element running past the end
// of the blob, as when a download stops) is not broken: it comes back seekable with every block
// that is complete, and the part-written element at its end is left out.

const WINDOW = 1 << 20;
const UNKNOWN = -1;

const ID = {
  ebml: 0x1a45dfa3, docType: 0x4282,
  segment: 0x18538067,
  seekHead: 0x114d9b74, seek: 0x4dbb, seekId: 0x53ab, seekPosition: 0x53ac,
  info: 0x1549a966, timecodeScale: 0x2ad7b1, duration: 0x4489,
  tracks: 0x1654ae6b, trackEntry: 0xae, trackNumber: 0xd7, trackType: 0x83, defaultDuration: 0x23e383,
  cluster: 0x1f43b675, timecode: 0xe7, simpleBlock: 0xa3, blockGroup: 0xa0, block: 0xa1,
  referenceBlock: 0xfb, blockDuration: 0x9b,
  cues: 0x1c53bb6b, cuePoint: 0xbb, cueTime: 0xb3, cueTrackPositions: 0xb7, cueTrack: 0xf7,
  cueClusterPosition: 0xf1,
  chapters: 0x1043a770, tags: 0x1254c367, attachments: 0x1941a469,
  void: 0xec, crc32: 0xbf,
};

// IDs that end a Cluster of unknown size: the Segment's children, and a following file.
const SEGMENT_LEVEL = new Set([ID.seekHead, ID.info, ID.tracks, ID.cluster, ID.cues, ID.chapters,
  ID.tags, ID.attachments, ID.ebml, ID.segment]);

class Unreadable extends Error {}

function check(ok, what) {
  if (!ok) throw new Unreadable(what);
}

// The blob, read through a window that is loaded again when a read falls outside it.
class Source {
  constructor(blob) {
    this.blob = blob;
    this.size = blob.size;
    this.base = 0;
    this.bytes = new Uint8Array(0);
  }

  // Makes [pos, pos + len) readable, or as much of it as the blob holds; returns how much that is.
  async load(pos, len) {
    const end = Math.min(pos + len, this.size);
    if (pos < this.base || end > this.base + this.bytes.length) {
      const to = Math.min(this.size, Math.max(end, pos + WINDOW));
      this.bytes = new Uint8Array(await this.blob.slice(pos, to).arrayBuffer());
      this.base = pos;
    }
    return Math.max(0, end - pos);
  }

  byte(pos) {
    return this.bytes[pos - this.base];
  }

  uint(pos, len) {
    let value = 0;
    for (let i = 0; i < len; i++) value = value * 256 + this.byte(pos + i);
    return value;
  }

  async loadUint(pos, len) {
    check(len <= 8, 'integer too long');
    await this.load(pos, len);
    return this.uint(pos, len);
  }
}

// The length of a variable-length integer from its first byte: 1..8, or 9 for a zero byte.
const vintLength = first => (first === 0 ? 9 : Math.clz32(first) - 23);

// The element header at pos: { id, pos, dataPos, size } with size UNKNOWN for the all-ones forms,
// or null when the blob ends inside the header.
async function readHeader(src, pos) {
  const have = await src.load(pos, 12);
  if (have < 1) return null;
  const idLength = vintLength(src.byte(pos));
  check(idLength <= 4, 'bad element ID');
  if (have < idLength + 1) return null;
  const id = src.uint(pos, idLength);
  const sizePos = pos + idLength;
  const sizeLength = vintLength(src.byte(sizePos));
  check(sizeLength <= 8, 'bad element size');
  if (have < idLength + sizeLength) return null;
  const mask = 0xff >> sizeLength;
  let size = src.byte(sizePos) & mask;
  let allOnes = size === mask;
  for (let i = 1; i < sizeLength; i++) {
    const b = src.byte(sizePos + i);
    allOnes = allOnes && b === 0xff;
    size = size * 256 + b;
  }
  return { id, pos, dataPos: sizePos + sizeLength, size: allOnes ? UNKNOWN : size };
}

// The children of a complete element of known size.
async function children(src, parent) {
  const end = parent.dataPos + parent.size;
  const list = [];
  for (let pos = parent.dataPos; pos < end;) {
    const h = await readHeader(src, pos);
    check(h && h.size !== UNKNOWN && h.dataPos + h.size <= end, 'bad child element');
    list.push(h);
    pos = h.dataPos + h.size;
  }
  return list;
}

const endOf = h => h.dataPos + h.size;

async function readDocType(src, header) {
  for (const h of await children(src, header)) {
    if (h.id !== ID.docType) continue;
    await src.load(h.dataPos, h.size);
    let text = '';
    for (let i = 0; i < h.size && src.byte(h.dataPos + i) !== 0; i++) {
      text += String.fromCharCode(src.byte(h.dataPos + i));
    }
    return text;
  }
  return 'matroska';
}

async function readInfo(src, header) {
  const info = { header, timecodeScale: 1000000, kept: [] };
  for (const h of await children(src, header)) {
    if (h.id === ID.timecodeScale) info.timecodeScale = await src.loadUint(h.dataPos, h.size);
    // The Info is rewritten, so a checksum over it would no longer hold.
    if (h.id !== ID.duration && h.id !== ID.void && h.id !== ID.crc32) info.kept.push(h);
  }
  check(info.timecodeScale > 0, 'bad TimecodeScale');
  return info;
}

async function readTracks(src, header) {
  const tracks = [];
  for (const entry of await children(src, header)) {
    if (entry.id !== ID.trackEntry) continue;
    const track = { number: 0, type: 0, defaultDuration: 0 };
    for (const h of await children(src, entry)) {
      if (h.id === ID.trackNumber) track.number = await src.loadUint(h.dataPos, h.size);
      if (h.id === ID.trackType) track.type = await src.loadUint(h.dataPos, h.size);
      if (h.id === ID.defaultDuration) track.defaultDuration = await src.loadUint(h.dataPos, h.size);
    }
    tracks.push(track);
  }
  return { header, tracks };
}

// The track, timecode and flags at the front of a SimpleBlock or Block.
async function readBlockHead(src, dataPos, end) {
  await src.load(dataPos, 11);
  const trackLength = vintLength(src.byte(dataPos));
  check(trackLength <= 8 && dataPos + trackLength + 3 <= end, 'bad block');
  const track = src.uint(dataPos, trackLength) - 2 ** (7 * trackLength);
  let relative = src.uint(dataPos + trackLength, 2);
  if (relative >= 0x8000) relative -= 0x10000;
  return { track, relative, flags: src.byte(dataPos + trackLength + 2) };
}

async function readBlockGroup(src, group) {
  let head = null;
  let key = true;
  let duration = 0;
  for (const h of await children(src, group)) {
    if (h.id === ID.block) head = await readBlockHead(src, h.dataPos, endOf(h));
    if (h.id === ID.referenceBlock) key = false;
    if (h.id === ID.blockDuration) duration = await src.loadUint(h.dataPos, h.size);
  }
  check(head, 'BlockGroup without Block');
  return { track: head.track, relative: head.relative, key, duration };
}

// A Cluster from its header: { header, end, timecode, blocks, cut }. A Cluster of unknown size
// ends where a Segment-level element begins or where `limit` (the Segment's end) is; `cut` says
// that the blob ended inside it, and `end` is then the end of its last complete child.
async function readCluster(src, header, limit) {
  const known = header.size !== UNKNOWN;
  const end = known ? endOf(header) : limit;
  check(end <= limit, 'Cluster runs past its Segment');
  const cluster = { header, end: header.dataPos, timecode: null, blocks: [], cut: false };
  const stop = Math.min(end, src.size);
  let pos = header.dataPos;
  while (pos < stop) {
    const h = await readHeader(src, pos);
    if (!h) {
      cluster.cut = true;
      break;
    }
    if (!known && SEGMENT_LEVEL.has(h.id)) break;
    check(h.size !== UNKNOWN && endOf(h) <= end, 'bad Cluster child');
    if (endOf(h) > src.size) {
      cluster.cut = true;
      break;
    }
    if (h.id === ID.timecode) {
      cluster.timecode = await src.loadUint(h.dataPos, h.size);
    } else if (h.id === ID.simpleBlock || h.id === ID.blockGroup) {
      check(cluster.timecode !== null, 'block before the Cluster Timecode');
      const block = h.id === ID.simpleBlock
        ? await readBlockHead(src, h.dataPos, endOf(h))
        : await readBlockGroup(src, h);
      cluster.blocks.push({
        track: block.track,
        time: cluster.timecode + block.relative,
        key: h.id === ID.simpleBlock ? (block.flags & 0x80) !== 0 : block.key,
        duration: block.duration || 0,
      });
    }
    pos = endOf(h);
  }
  cluster.end = pos;
  return cluster;
}

async function readRecording(src) {
  const ebml = await readHeader(src, 0);
  check(ebml && ebml.id === ID.ebml && ebml.size !== UNKNOWN && endOf(ebml) <= src.size, 'no EBML header');
  const docType = await readDocType(src, ebml);
  check(docType === 'webm' || docType === 'matroska', 'not WebM');

  let segment = null;
  for (let pos = endOf(ebml); !segment;) {
    const h = await readHeader(src, pos);
    check(h, 'no Segment');
    if (h.id === ID.segment) segment = h;
    else check(h.id === ID.void && h.size !== UNKNOWN, 'no Segment');
    pos = endOf(h);
  }

  const limit = segment.size === UNKNOWN ? Infinity : endOf(segment);
  const recording = { ebml, info: null, tracks: null, others: [], clusters: [] };
  for (let pos = segment.dataPos; pos < Math.min(limit, src.size);) {
    const h = await readHeader(src, pos);
    if (!h) break; // cut short inside a header
    if (h.id === ID.cluster) {
      const cluster = await readCluster(src, h, limit);
      if (cluster.blocks.length) recording.clusters.push(cluster);
      if (cluster.cut) break;
      pos = cluster.end;
      continue;
    }
    check(h.id !== ID.ebml && h.id !== ID.segment, 'a second file'); // not one recording
    check(h.size !== UNKNOWN && endOf(h) <= limit, 'bad Segment child');
    if (endOf(h) > src.size) break; // cut short
    if (h.id === ID.info) recording.info = await readInfo(src, h);
    else if (h.id === ID.tracks) recording.tracks = await readTracks(src, h);
    else if (h.id === ID.chapters || h.id === ID.tags || h.id === ID.attachments) recording.others.push(h);
    // Old SeekHead, Cues, Void and CRC-32 are left out: the new file gets its own.
    pos = endOf(h);
  }
  check(recording.info && recording.tracks && recording.clusters.length, 'no Info, Tracks or blocks');
  return recording;
}

// The track the Cues index: the first video track, else the first track.
function cueTrack(tracks) {
  const track = tracks.find(t => t.type === 1) || tracks[0];
  check(track && track.number > 0, 'no track');
  return track;
}

// One frame of `track`, in TimecodeScale units.
function frameLength(track, blocks, timecodeScale) {
  if (track.defaultDuration > 0) return track.defaultDuration / timecodeScale;
  const times = blocks.filter(b => b.track === track.number).map(b => b.time).sort((a, b) => a - b);
  const gaps = [];
  for (let i = 1; i < times.length; i++) if (times[i] > times[i - 1]) gaps.push(times[i] - times[i - 1]);
  if (gaps.length) return gaps.sort((a, b) => a - b)[gaps.length >> 1];
  const last = blocks.findLast(b => b.track === track.number);
  return last ? last.duration : 0;
}

// Writing. Every master element gets an 8-byte size and every integer an 8-byte value.

function idBytes(id) {
  const bytes = [];
  for (let v = id; v > 0; v = Math.floor(v / 256)) bytes.unshift(v & 0xff);
  return bytes;
}

function uint64(value) {
  const bytes = new Uint8Array(8);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, Math.floor(value / 2 ** 32));
  view.setUint32(4, value % 2 ** 32);
  return [...bytes];
}

function size64(size) {
  const bytes = uint64(size);
  bytes[0] = 0x01;
  return bytes;
}

const head = (id, size) => Uint8Array.from([...idBytes(id), ...size64(size)]);
const uintElement = (id, value) => Uint8Array.from([...idBytes(id), 0x88, ...uint64(value)]);

function floatElement(id, value) {
  const bytes = new Uint8Array(8);
  new DataView(bytes.buffer).setFloat64(0, value);
  return Uint8Array.from([...idBytes(id), 0x88, ...bytes]);
}

function master(id, parts) {
  const header = head(id, parts.reduce((sum, p) => sum + p.length, 0));
  const out = new Uint8Array(header.length + parts.reduce((sum, p) => sum + p.length, 0));
  out.set(header);
  let at = header.length;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function seekHead(entries) {
  return master(ID.seekHead, entries.map(([id, position]) => master(ID.seek, [
    Uint8Array.from([...idBytes(ID.seekId), 0x80 | idBytes(id).length, ...idBytes(id)]),
    uintElement(ID.seekPosition, position),
  ])));
}

function cues(points, track, positions) {
  return master(ID.cues, points.map((point, i) => master(ID.cuePoint, [
    uintElement(ID.cueTime, point.time),
    master(ID.cueTrackPositions, [
      uintElement(ID.cueTrack, track),
      uintElement(ID.cueClusterPosition, positions[i]),
    ]),
  ])));
}

function writeSeekable(src, rec, durationMs) {
  const { info, tracks, clusters } = rec;
  const scale = info.timecodeScale;
  const track = cueTrack(tracks.tracks);
  const blocks = clusters.flatMap(c => c.blocks);
  const lastTime = blocks.reduce((last, b) => Math.max(last, b.time), -Infinity);
  let duration = lastTime + frameLength(track, blocks, scale);
  if (Number.isFinite(durationMs) && durationMs > 0) duration = Math.max(duration, durationMs / (scale / 1e6)); // exact at 1 ms

  // A CuePoint for each Cluster with a keyframe of the track, at the first such keyframe;
  // a recording without keyframe flags gets one for each Cluster that holds the track.
  const firstOf = (cluster, keyOnly) => cluster.blocks.find(b => b.track === track.number && (b.key || !keyOnly));
  let points = clusters.map((cluster, index) => ({ index, block: firstOf(cluster, true) }));
  if (!points.some(p => p.block)) points = clusters.map((cluster, index) => ({ index, block: firstOf(cluster, false) }));
  points = points.filter(p => p.block).map(p => ({ index: p.index, time: Math.max(0, p.block.time) }));

  const slice = h => src.blob.slice(h.pos, endOf(h));
  const length = h => endOf(h) - h.pos;
  const durationElement = floatElement(ID.duration, duration);
  const infoSize = info.kept.reduce((sum, h) => sum + length(h), durationElement.length);
  const infoHead = head(ID.info, infoSize);
  const infoLength = infoHead.length + infoSize;
  const tracksLength = length(tracks.header);
  const othersLength = rec.others.reduce((sum, h) => sum + length(h), 0);
  const clusterHeads = clusters.map(c => head(ID.cluster, c.end - c.header.dataPos));
  const clusterLengths = clusters.map((c, i) => clusterHeads[i].length + c.end - c.header.dataPos);

  // Positions are relative to the start of the Segment's data.
  const seekHeadLength = seekHead([[ID.info, 0], [ID.tracks, 0], [ID.cues, 0]]).length;
  const infoPos = seekHeadLength;
  const tracksPos = infoPos + infoLength;
  const cuesPos = tracksPos + tracksLength + othersLength;
  const cuesLength = cues(points, track.number, points.map(() => 0)).length;
  const clusterPos = [];
  let pos = cuesPos + cuesLength;
  for (const length of clusterLengths) {
    clusterPos.push(pos);
    pos += length;
  }

  const parts = [
    src.blob.slice(rec.ebml.pos, endOf(rec.ebml)),
    head(ID.segment, pos),
    seekHead([[ID.info, infoPos], [ID.tracks, tracksPos], [ID.cues, cuesPos]]),
    infoHead, ...info.kept.map(slice), durationElement,
    slice(tracks.header),
    ...rec.others.map(slice),
    cues(points, track.number, points.map(p => clusterPos[p.index])),
  ];
  clusters.forEach((c, i) => parts.push(clusterHeads[i], src.blob.slice(c.header.dataPos, c.end)));
  return new Blob(parts, { type: 'video/webm' });
}

// Returns a WebM with the same frames that players can seek in: its duration and cues written in.
// A blob it cannot read (not WebM, damaged, not from a recorder it understands) comes back unchanged.
export async function makeSeekable(blob, durationMs) {
  try {
    const src = new Source(blob);
    return writeSeekable(src, await readRecording(src), durationMs);
  } catch {
    // Unreadable, or the blob could not be read at all: the recording is still worth saving.
    return blob;
  }
}
