// A reply's body cut into blocks, so that a streamed chunk lays out only the block it grows.
//
// A block runs to the first line feed at least `minimumBlockLength` code units after its start,
// the line feed included; the last block holds the rest. Where a block ends depends only on the
// text before that end, so a body that changes from some point on keeps every block that ends
// before it. Cuts fall only after a line feed: the text drawn block after block breaks its lines
// where the whole text in one element would (white space is kept, and a line feed at the end of a
// block starts no empty line).

export const minimumBlockLength = 240;

export class ReplyBlocks {
  // The blocks no later text can change while the body only grows; replaced (never changed in
  // place) when one is added or dropped, so a view can tell by identity.
  finished: readonly string[] = [];
  last = "";
  // The finished blocks' length together, in UTF-16 code units.
  private finishedLength = 0;

  // Takes the body after a change that kept its first `keep` code units and added `tail`. Only
  // the last block and the tail are read, unless the change reaches into finished blocks: the body
  // grows chunk by chunk as a string that is never copied whole.
  update(body: string, keep: number, tail: string): void {
    let finished = this.finished;
    let rest: string;
    if (keep < this.finishedLength) {
      // The finished blocks that end after `keep` go.
      const kept = [...finished];
      while (kept.length > 0 && this.finishedLength > keep) this.finishedLength -= kept.pop()!.length;
      finished = kept;
      rest = body.slice(this.finishedLength);
    } else {
      rest = this.last.slice(0, keep - this.finishedLength) + tail;
    }
    let start = 0;
    let added: string[] | null = null;
    for (;;) {
      const end = rest.indexOf("\n", start + minimumBlockLength);
      if (end < 0) break;
      added ??= [];
      added.push(rest.slice(start, end + 1));
      start = end + 1;
    }
    if (added) finished = [...finished, ...added];
    this.finished = finished;
    this.finishedLength += start;
    this.last = rest.slice(start);
  }
}

// How many code units two texts share at their start.
export function sharedStart(a: string, b: string): number {
  const shorter = Math.min(a.length, b.length);
  let same = 0;
  while (same < shorter && a.charCodeAt(same) === b.charCodeAt(same)) same++;
  return same;
}
