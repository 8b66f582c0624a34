// The icons the interface draws, each imported on its own so that a build reads only these
// instead of the whole icon set.
export { default as Activity } from 'lucide-react/icons/activity';
export { default as ArrowRight } from 'lucide-react/icons/arrow-right';
export { default as CircleCheck } from 'lucide-react/icons/circle-check';
export { default as CircleX } from 'lucide-react/icons/circle-x';
export { default as Cpu } from 'lucide-react/icons/cpu';
export { default as FolderOpen } from 'lucide-react/icons/folder-open';
export { default as Inbox } from 'lucide-react/icons/inbox';
export { default as Info } from 'lucide-react/icons/info';
export { default as Library } from 'lucide-react/icons/library';
export { default as LoaderCircle } from 'lucide-react/icons/loader-circle';
export { default as LogIn } from 'lucide-react/icons/log-in';
export { default as Mail } from 'lucide-react/icons/mail';
export { default as Radio } from 'lucide-react/icons/radio';
export { default as Settings } from 'lucide-react/icons/settings';
export { default as Sparkles } from 'lucide-react/icons/sparkles';
export { default as TriangleAlert } from 'lucide-react/icons/triangle-alert';
export { default as Volume2 } from 'lucide-react/icons/volume-2';
export { default as X } from 'lucide-react/icons/x';
