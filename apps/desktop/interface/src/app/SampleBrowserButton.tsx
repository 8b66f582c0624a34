import { Library } from '../ui/icons';
import { translate, useLanguage } from '../i18n/runtime';
import { useSampleBrowser } from '../store/sampleBrowser';
import { Button, IconButton } from '../ui/Button';

export function SampleBrowserButton({ compact = false }: { compact?: boolean }) {
  useLanguage();
  const { openBrowser } = useSampleBrowser();
  const label = translate('samples.browse');
  if (compact) {
    return (
      <IconButton label={label} onClick={openBrowser}>
        <Library size={16} aria-hidden />
      </IconButton>
    );
  }
  return (
    <Button size="sm" onClick={openBrowser}>
      <Library size={14} aria-hidden />
      {label}
    </Button>
  );
}
