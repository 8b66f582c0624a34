// First-run setup. A placeholder of its full form, which comes later.
import { translate, useLanguage } from '../i18n/runtime';
import { Button } from '../ui/Button';
import { Eyebrow, Surface } from '../ui/containers';
import { useApp } from '../app/AppProvider';

export function SetupFlow() {
  useLanguage();
  const { settings, saveSettings, run } = useApp();
  return (
    <div className="bg-stage flex h-full items-center justify-center" data-screen="setup">
      <Surface variant="raised" className="flex w-[420px] flex-col gap-4 p-7">
        <Eyebrow tone="accent">{translate('onboarding.eyebrow')}</Eyebrow>
        <h1 className="type-title-lg">{translate('onboarding.lines.usage')}</h1>
        <Button
          variant="primary"
          className="self-start"
          onClick={() => settings && run(() => saveSettings({ ...settings, onboardingDone: true }))}
        >
          {translate('onboarding.finish')}
        </Button>
      </Surface>
    </div>
  );
}
