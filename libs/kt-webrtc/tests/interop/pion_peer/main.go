// Interop peer for the kt_webrtc tests, on Go's pion (Debian's golang-github-pion-webrtc.v3-dev,
// built in GOPATH mode). It speaks the same line protocol as the aiortc helpers:
//
//	echo: reads an offer (lines until "."), answers it (candidates on 127.0.0.1 only) and prints
//	the answer then "."; it registers no codecs, so it rejects every media line (and writes no
//	a=mid on them). Echoes every message on every data channel the offerer opens, printing
//	"open <label> <ordered> <maxRetransmits>" per channel; once the first of them opens it opens
//	"from-pion", sends "ping" and prints "back <text>" for what returns, then sends one message
//	of 65,535 bytes there (the largest pion sends) and prints "big <bytes> <intact>" for what
//	returns.
//
//	receive <dir>: answers an offer as echo does, with pion's default codecs and interceptors
//	(NACK, reports). Writes each H.264 track it receives to <dir>/<mid>.h264 through pion's own
//	depacketizer, and each Opus track to <dir>/<mid>.opus as records of a 4-byte RTP timestamp,
//	a 2-byte length and the packet (big-endian); prints "packets <mid> <kind> <count>" every
//	250 ms.
//
//	send <h264 file> <opus file>: offers one H.264 and one Opus track and prints the offer then
//	"."; reads the answer (until "."), applies it and prints "ok"; then sends the H.264 file's
//	access units (split at access unit delimiters) at 30 a second and the Opus file's packets
//	(2-byte length, then the packet; 20 ms each) at 50 a second, both looped. It answers NACKs
//	from its send buffer (pion's default responder) and prints "nacked <count>" for the
//	sequence numbers asked for.
//
// Every mode runs until its standard input ends, then closes the connection and prints "closed".
// A failure is printed as "error <text>".
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/pion/interceptor"
	"github.com/pion/rtcp"
	"github.com/pion/webrtc/v3"
	"github.com/pion/webrtc/v3/pkg/media"
	"github.com/pion/webrtc/v3/pkg/media/h264reader"
	"github.com/pion/webrtc/v3/pkg/media/h264writer"
)

const bigSize = 65535

var out sync.Mutex

// The receiving goroutines, which close their files when the connection closes.
var tracks sync.WaitGroup

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Printf(format+"\n", args...)
}

func readBlock(in *bufio.Reader) (string, error) {
	var b strings.Builder
	for {
		line, err := in.ReadString('\n')
		if err != nil {
			return "", err
		}
		line = strings.TrimRight(line, "\r\n")
		if line == "." {
			return b.String(), nil
		}
		b.WriteString(line + "\r\n")
	}
}

// A peer connection on loopback UDP only; with media, pion's default codecs and interceptors.
func newPeer(withMedia bool) (*webrtc.PeerConnection, error) {
	var se webrtc.SettingEngine
	se.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4})
	se.SetIPFilter(func(ip net.IP) bool { return ip.IsLoopback() })
	se.SetInterfaceFilter(func(name string) bool { return name == "lo" })
	se.SetIncludeLoopbackCandidate(true)
	media := &webrtc.MediaEngine{}
	registry := &interceptor.Registry{}
	if withMedia {
		if err := media.RegisterDefaultCodecs(); err != nil {
			return nil, err
		}
		if err := webrtc.RegisterDefaultInterceptors(media, registry); err != nil {
			return nil, err
		}
	}
	api := webrtc.NewAPI(webrtc.WithMediaEngine(media), webrtc.WithSettingEngine(se),
		webrtc.WithInterceptorRegistry(registry))
	return api.NewPeerConnection(webrtc.Configuration{})
}

// Answers the offer on stdin and prints the answer with its gathered candidates.
func answer(pc *webrtc.PeerConnection, in *bufio.Reader) error {
	offer, err := readBlock(in)
	if err != nil {
		return fmt.Errorf("reading the offer: %v", err)
	}
	if err := pc.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeOffer, SDP: offer}); err != nil {
		return err
	}
	ans, err := pc.CreateAnswer(nil)
	if err != nil {
		return err
	}
	gathered := webrtc.GatheringCompletePromise(pc)
	if err := pc.SetLocalDescription(ans); err != nil {
		return err
	}
	<-gathered
	say("%s.", pc.LocalDescription().SDP)
	return nil
}

func echo(pc *webrtc.PeerConnection) {
	var once sync.Once
	pc.OnDataChannel(func(dc *webrtc.DataChannel) {
		dc.OnOpen(func() {
			rexmit := "none"
			if r := dc.MaxRetransmits(); r != nil {
				rexmit = fmt.Sprint(*r)
			}
			say("open %s %v %s", dc.Label(), dc.Ordered(), rexmit)
		})
		dc.OnMessage(func(m webrtc.DataChannelMessage) {
			if m.IsString {
				_ = dc.SendText(string(m.Data))
			} else {
				_ = dc.Send(m.Data)
			}
		})
		once.Do(func() {
			own, err := pc.CreateDataChannel("from-pion", nil)
			if err != nil {
				say("error %v", err)
				return
			}
			own.OnOpen(func() { _ = own.SendText("ping") })
			own.OnMessage(func(m webrtc.DataChannelMessage) {
				if len(m.Data) == bigSize {
					ok := true
					for i, b := range m.Data {
						if b != byte(i*7) {
							ok = false
							break
						}
					}
					say("big %d %v", len(m.Data), ok)
					return
				}
				say("back %s", string(m.Data))
				big := make([]byte, bigSize)
				for i := range big {
					big[i] = byte(i * 7)
				}
				if err := own.Send(big); err != nil {
					say("error sending %d bytes: %v", bigSize, err)
				}
			})
		})
	})
}

// Writes what arrives on each track to dir, one file per mid.
func receive(pc *webrtc.PeerConnection, dir string) {
	var counts sync.Map // mid -> *int64
	pc.OnTrack(func(track *webrtc.TrackRemote, receiver *webrtc.RTPReceiver) {
		mid := ""
		for _, t := range pc.GetTransceivers() {
			if t.Receiver() == receiver {
				mid = t.Mid()
			}
		}
		count := new(int64)
		counts.Store(mid+" "+track.Kind().String(), count)
		tracks.Add(1)
		go func() {
			defer tracks.Done()
			switch strings.ToLower(track.Codec().MimeType) {
			case "video/h264":
				w, err := h264writer.New(filepath.Join(dir, mid+".h264"))
				if err != nil {
					say("error %v", err)
					return
				}
				defer w.Close()
				for {
					p, _, err := track.ReadRTP()
					if err != nil {
						return
					}
					if err := w.WriteRTP(p); err != nil {
						say("error writing H.264: %v", err)
						return
					}
					atomic.AddInt64(count, 1)
				}
			case "audio/opus":
				f, err := os.Create(filepath.Join(dir, mid+".opus"))
				if err != nil {
					say("error %v", err)
					return
				}
				defer f.Close()
				for {
					p, _, err := track.ReadRTP()
					if err != nil {
						return
					}
					var head [6]byte
					binary.BigEndian.PutUint32(head[0:], p.Timestamp)
					binary.BigEndian.PutUint16(head[4:], uint16(len(p.Payload)))
					_, _ = f.Write(head[:])
					_, _ = f.Write(p.Payload)
					atomic.AddInt64(count, 1)
				}
			default:
				say("error a track in %s", track.Codec().MimeType)
			}
		}()
	})
	go func() {
		for range time.Tick(250 * time.Millisecond) {
			counts.Range(func(k, v interface{}) bool {
				say("packets %s %d", k, atomic.LoadInt64(v.(*int64)))
				return true
			})
		}
	}()
}

// The H.264 file's access units, each starting at its delimiter, in Annex B.
func accessUnits(path string) ([][]byte, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	r, err := h264reader.NewReader(f)
	if err != nil {
		return nil, err
	}
	var units [][]byte
	for {
		nal, err := r.NextNAL()
		if err == io.EOF {
			return units, nil
		}
		if err != nil {
			return nil, err
		}
		if nal.UnitType == h264reader.NalUnitTypeAUD || len(units) == 0 {
			units = append(units, nil)
		}
		last := &units[len(units)-1]
		*last = append(append(*last, 0, 0, 0, 1), nal.Data...)
	}
}

func opusPackets(path string) ([][]byte, error) {
	data, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	var packets [][]byte
	r := bytes.NewReader(data)
	for r.Len() > 0 {
		var n uint16
		if err := binary.Read(r, binary.BigEndian, &n); err != nil {
			return nil, err
		}
		p := make([]byte, n)
		if _, err := io.ReadFull(r, p); err != nil {
			return nil, err
		}
		packets = append(packets, p)
	}
	return packets, nil
}

func send(pc *webrtc.PeerConnection, in *bufio.Reader, videoFile, audioFile string) error {
	units, err := accessUnits(videoFile)
	if err != nil {
		return err
	}
	packets, err := opusPackets(audioFile)
	if err != nil {
		return err
	}
	if len(units) == 0 || len(packets) == 0 {
		return fmt.Errorf("nothing to send")
	}
	video, err := webrtc.NewTrackLocalStaticSample(
		webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeH264}, "video", "pion")
	if err != nil {
		return err
	}
	audio, err := webrtc.NewTrackLocalStaticSample(
		webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeOpus}, "audio", "pion")
	if err != nil {
		return err
	}
	var nacked int64
	for _, track := range []webrtc.TrackLocal{video, audio} {
		sender, err := pc.AddTrack(track)
		if err != nil {
			return err
		}
		go func() {
			for {
				packets, _, err := sender.ReadRTCP()
				if err != nil {
					return
				}
				for _, p := range packets {
					if n, ok := p.(*rtcp.TransportLayerNack); ok {
						for _, pair := range n.Nacks {
							atomic.AddInt64(&nacked, int64(len(pair.PacketList())))
						}
						say("nacked %d", atomic.LoadInt64(&nacked))
					}
				}
			}
		}()
	}
	offer, err := pc.CreateOffer(nil)
	if err != nil {
		return err
	}
	gathered := webrtc.GatheringCompletePromise(pc)
	if err := pc.SetLocalDescription(offer); err != nil {
		return err
	}
	<-gathered
	say("%s.", pc.LocalDescription().SDP)
	ans, err := readBlock(in)
	if err != nil {
		return fmt.Errorf("reading the answer: %v", err)
	}
	if err := pc.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeAnswer, SDP: ans}); err != nil {
		return err
	}
	connected := make(chan struct{})
	var once sync.Once
	pc.OnConnectionStateChange(func(s webrtc.PeerConnectionState) {
		if s == webrtc.PeerConnectionStateConnected {
			once.Do(func() { close(connected) })
		}
	})
	say("ok")
	go func() {
		<-connected
		for i := 0; ; i++ {
			if err := video.WriteSample(media.Sample{Data: units[i%len(units)], Duration: time.Second / 30}); err != nil {
				return
			}
			time.Sleep(time.Second / 30)
		}
	}()
	go func() {
		<-connected
		for i := 0; ; i++ {
			if err := audio.WriteSample(media.Sample{Data: packets[i%len(packets)], Duration: 20 * time.Millisecond}); err != nil {
				return
			}
			time.Sleep(20 * time.Millisecond)
		}
	}()
	return nil
}

func main() {
	usage := "error usage: pion_peer echo | receive <dir> | send <h264 file> <opus file>"
	if len(os.Args) < 2 {
		say(usage)
		return
	}
	mode := os.Args[1]
	in := bufio.NewReader(os.Stdin)
	pc, err := newPeer(mode != "echo")
	if err != nil {
		say("error %v", err)
		return
	}
	switch {
	case mode == "echo" && len(os.Args) == 2:
		echo(pc)
		err = answer(pc, in)
	case mode == "receive" && len(os.Args) == 3:
		receive(pc, os.Args[2])
		err = answer(pc, in)
	case mode == "send" && len(os.Args) == 4:
		err = send(pc, in, os.Args[2], os.Args[3])
	default:
		say(usage)
		return
	}
	if err != nil {
		say("error %v", err)
		return
	}

	// Until the test closes our input.
	_, _ = in.ReadString(0)
	if err := pc.Close(); err != nil {
		say("error closing: %v", err)
		return
	}
	tracks.Wait()
	say("closed")
}
