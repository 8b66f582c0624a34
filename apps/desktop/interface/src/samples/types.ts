// The shapes the sample commands answer with.

export type SampleKind = 'folder' | 'audio' | 'midi' | 'preset';

export interface SamplePlace {
  id: string;
  label: string;
  path: string;
}

export interface SampleEntry {
  name: string;
  path: string;
  kind: SampleKind;
  ext: string;
  size: number;
  modified: number | null;
  bpm: number | null;
  key: string | null;
}

export type Peaks = readonly (readonly [number, number])[];

export interface AudioMeta {
  durationS: number;
  sampleRate: number;
  channels: number;
  bits: number | null;
  codec: string;
  peak: number;
  peaks: Peaks;
}

export interface MidiNote {
  start: number;
  len: number;
  pitch: number;
  vel: number;
}

export interface MidiPreview {
  tracks: number;
  lengthBeats: number;
  bpm: number;
  notes: MidiNote[];
  truncated: boolean;
}

export interface MetaItem {
  path: string;
  meta: AudioMeta | null;
  error?: string | null;
}
