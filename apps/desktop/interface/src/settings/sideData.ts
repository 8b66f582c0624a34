// What the settings dialog lists besides the record: devices, ports, folders and encoders, asked
// of the native side at each opening.
import { invoke } from '../bridge/backend';
import { translate } from '../i18n/runtime';
import type { SelectOption } from '../ui/SelectField';

const t = (key: string, params?: Record<string, unknown>) => translate('settings.' + key, params);

/** A video encoder the program can try here, as the native side lists it. */
export interface EncoderChoice {
  name: string;
  setting: string;
  software: boolean;
  absent?: string;
}

// Brand names, the same in every language.
const ENCODER_BRANDS: Record<string, string> = {
  hevc_nvenc: 'NVIDIA · HEVC',
  hevc_amf: 'AMD · HEVC',
  hevc_qsv: 'Intel · HEVC',
  hevc_vaapi: 'VA-API · HEVC',
};

/** Automatic, each hardware encoder, then one software choice naming the encoders behind it. */
export function encoderOptions(
  encoders: readonly EncoderChoice[],
  current: string,
): SelectOption[] {
  const out: SelectOption[] = [{ value: 'auto', label: t('video.automatic') }];
  for (const e of encoders.filter((x) => !x.software)) {
    out.push({
      value: e.setting,
      label: ENCODER_BRANDS[e.name] ?? e.name,
      hint: e.absent ? t('video.unavailable', { reason: e.absent }) : e.name,
      disabled: e.absent !== undefined && e.setting !== current,
    });
  }
  const software = encoders.filter((x) => x.software);
  if (software.length > 0) {
    out.push({
      value: software[0]!.setting,
      label: `${t('video.software')} · ${software.map((x) => x.name).join(', ')}`,
      hint: software.find((x) => x.absent)?.absent,
    });
  }
  // A choice saved on another machine stays shown until the user picks another one.
  if (!out.some((o) => o.value === current)) out.push({ value: current, label: current });
  return out;
}

const encoderList = (v: unknown): EncoderChoice[] =>
  Array.isArray(v)
    ? v.flatMap((x: Record<string, unknown>) =>
        typeof x?.name === 'string' && typeof x.setting === 'string'
          ? [
              {
                name: x.name,
                setting: x.setting,
                software: x.software === true,
                ...(typeof x.absent === 'string' ? { absent: x.absent } : {}),
              },
            ]
          : [],
      )
    : [];

export interface SideData {
  encoders: EncoderChoice[];
  outputs: string[];
  displays: { index: number; name: string; width: number; height: number; primary: boolean }[];
  inputs: string[];
  ports: string[];
  paths: { inbox: string; downloads: string; logs: string };
}

// Kept across openings: a failed request leaves what an earlier one fetched.
export const side: SideData = {
  encoders: [],
  outputs: [],
  displays: [],
  inputs: [],
  ports: [],
  paths: { inbox: '', downloads: '', logs: '' },
};

const strings = (v: unknown): string[] =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];

export type SideList = keyof SideData;

// The lists the latest opening still waits for. The dialog draws at once with what an earlier
// opening fetched; a list still on its way shows that it is being looked for.
const pending = new Set<SideList>();
let opening = 0;

/** Whether the latest opening's answer for `list` has not come yet. */
export function isPending(list: SideList): boolean {
  return pending.has(list);
}

/**
 * Asks for every list without waiting for any: each answer is stored in `side` as it comes, then
 * `stored` is called. A failed request keeps the earlier list and ends the wait all the same.
 */
export function loadSideData(stored: () => void): void {
  const mine = ++opening;
  const ask = (
    command: string,
    lists: readonly SideList[],
    keep: (d: Record<string, unknown> | null) => void,
  ) => {
    for (const l of lists) pending.add(l);
    const settle = () => {
      // An answer to an earlier opening stores its list but ends no wait of the latest one.
      if (mine !== opening) return;
      for (const l of lists) pending.delete(l);
      stored();
    };
    invoke<Record<string, unknown> | null>(command).then((d) => {
      keep(d);
      settle();
    }, settle);
  };
  ask('diagnostics', ['outputs', 'displays'], (d) => {
    side.outputs = strings(d?.audioOutputs);
    side.displays = Array.isArray(d?.displays) ? (d.displays as SideData['displays']) : [];
  });
  ask('midi_ports', ['inputs', 'ports'], (d) => {
    side.inputs = strings(d?.inputs);
    side.ports = strings(d?.outputs);
  });
  ask('video_encoders', ['encoders'], (d) => {
    side.encoders = encoderList(d?.encoders);
  });
  ask('default_paths', ['paths'], (d) => {
    side.paths = {
      inbox: String(d?.inbox ?? ''),
      downloads: String(d?.downloads ?? ''),
      logs: String(d?.logs ?? ''),
    };
  });
}
